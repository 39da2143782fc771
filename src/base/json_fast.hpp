// The hot readers' way in for JSON text from outside: transcript lines,
// the stream-json and ACP lines of agents, companion event data. The text
// is parsed by simdjson (whole-document validation at several GB/s) and
// only then turned into the program's JSON type; small documents and
// everything that is written keep to `parse_json`.
//
// The rules are those of `parse_json`, with the same results for the same
// text: nesting deeper than the limit refused, a NUL byte refused, invalid
// UTF-8 refused, members in the order of the text, a repeated key reported
// to `on_repeated_key` with its later value at the place of the first.
// Text the fast parser refuses is handed to `parse_json`, so every failure
// carries its message and position and no edge of the number grammar
// (integers beyond 64 bits, exponents beyond a double) is judged twice.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/json_parse.hpp"

namespace corvex {

[[nodiscard]] Result<Json> parse_json_fast(std::string_view text);
[[nodiscard]] Result<Json> parse_json_fast(std::string_view text, const JsonParseOptions& options);

// As `parse_json_fast`, for a reader that keeps only some members of a top
// object: the others are checked under the same rules but never built. The
// result is the whole parse's value less the members not named in `keep`
// (a top value that is not an object is kept whole).
[[nodiscard]] Result<Json> parse_json_kept(std::string_view text, std::span<const std::string_view> keep,
                                           const JsonParseOptions& options = {});

// The text `parse_json_fast(text)->dump()` gives (one line, no white space,
// strings escaped as `dump` escapes them), written straight from the parse
// for a reader that only passes the value on. None where the fast parser
// cannot settle the value alone (text it refuses, "-0", an object with a key
// given twice or with many members, nesting past the limit, a text over
// 1 MiB): the caller then takes `parse_json_fast`, which judges those.
// The text is `text` itself when it already is that dump, else written into
// `scratch`. With `padded`, `kJsonPadding` readable bytes follow the text (a
// string's spare capacity will do), and the parser reads it where it lies.
inline constexpr std::size_t kJsonPadding = 64;
[[nodiscard]] std::optional<std::string_view> dump_json_fast(std::string_view text, std::string& scratch,
                                                             bool padded = false);

}  // namespace corvex
