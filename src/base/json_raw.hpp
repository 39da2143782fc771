// JSON text as it was written: the text of one member and the same text
// without the white space between its tokens.
//
// Going through a parsed value would respell numbers (an id of 1e2 comes back
// as 100.0, a 30-digit integer as a rounded float) and lose a key given twice;
// these helpers keep the bytes of every token as they came.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace corvex::json_raw {

// The value of the top-level member `key` of the JSON object `text`, as
// written and compacted. When the key occurs more than once, the last one
// (the one a parser keeps). None when `text` is not one well-formed JSON
// object or holds no such member. Keys are compared after decoding their
// escapes, so "\u0069d" is "id".
[[nodiscard]] std::optional<std::string> member(std::string_view text, std::string_view key);

// Well-formed JSON `text` on one line: the white space between tokens is
// dropped, every token is kept byte for byte. Text that is not well-formed
// JSON comes back with each line break (CR, LF) turned into a space, so it
// still takes exactly one line.
[[nodiscard]] std::string compact(std::string_view text);

// A command's answer already written as JSON text. It travels through the
// dispatcher as a value that no parsed text can give (a binary value of its
// own subtype), and whoever writes answers out splices the text in as it is,
// so a large answer is written once instead of built value by value.
// `text` must be well-formed JSON.
[[nodiscard]] Json written(std::string_view text);
// The text of a `written` answer; none for any other value.
[[nodiscard]] std::optional<std::string_view> written_text(const Json& value);
// An answer as JSON text: a written answer's own text, any other value
// dumped on one line (invalid UTF-8 replaced).
[[nodiscard]] std::string answer_text(const Json& value);
// An answer as a value: a written answer parsed back (for the rare readers
// that look inside one, such as the test report), any other value as it is.
[[nodiscard]] Json answer_value(const Json& value);

}  // namespace corvex::json_raw
