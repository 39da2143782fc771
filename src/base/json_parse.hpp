// The one entry point for JSON text that comes from outside the process:
// front-end messages and payload texts, state files, sub-program input,
// HTTP answers and every later reader of other programs' output.
//
// Guarantees, whatever the text:
// - nesting deeper than the limit is refused before any value is built, so
//   no later copy, comparison or dump of a parsed value can recurse without
//   end;
// - values are moved into place while the document is built, never copied;
// - an object with many members is built in linear time (the ordered JSON
//   type alone looks each key up one by one).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex {

// The deepest nesting of arrays and objects that outside text may have.
inline constexpr std::size_t kJsonDepthLimit = 256;

struct JsonParseOptions {
    std::size_t max_depth = kJsonDepthLimit;
    // Called for each key that its object already holds (the later value
    // wins, at the place of the first), with the object's path as a JSON
    // pointer ("" for the top object, "/event/options/0" for a nested one).
    std::function<void(std::string_view object_path, std::string_view key)> on_repeated_key{};
};

// Parses `text` as one JSON value (key order kept). On failure the error's
// message is the parser's description of the fault with its position, for
// example "parse error at line 1, column 2: syntax error ...", or, for text
// nested too deeply, "The JSON text is nested deeper than 256 levels." Text
// holding a NUL byte is refused ("parse error at byte N: the text holds a NUL
// byte"): the library's reader would stop there and take the rest for gone.
[[nodiscard]] Result<Json> parse_json(std::string_view text);
[[nodiscard]] Result<Json> parse_json(std::string_view text, const JsonParseOptions& options);

// What `json_shape` tells of a text without building its value.
struct JsonShape {
    bool array = false;        // the value is an array
    std::size_t elements = 0;  // its elements, when it is one
};

// Checks `text` as `parse_json` with the default options does, and fails
// exactly where it fails, but builds no value: memory stays small whatever
// the text holds. For a reader that must refuse a large batch before
// building it.
[[nodiscard]] Result<JsonShape> json_shape(std::string_view text);

// `path` extended by one object key or array index, as a JSON pointer.
std::string json_pointer_child(std::string_view path, std::string_view key);
std::string json_pointer_child(std::string_view path, std::size_t index);

// Parses JSON text, refusing an object in which a key occurs twice with
// "duplicate field `{key}`" (the tree form keeps only one of them).
std::expected<Json, std::string> parse_json_strict(std::string_view text);

}  // namespace corvex
