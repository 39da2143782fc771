// Parsing JSON text with the parser's own message as the error.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex {

// Parses `text` as one JSON value (key order kept). On failure the error's
// message is the parser's description of the fault with its position, for
// example "parse error at line 1, column 2: syntax error ...".
[[nodiscard]] Result<Json> parse_json(std::string_view text);

}  // namespace corvex
