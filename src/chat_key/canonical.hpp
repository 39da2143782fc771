// The canonical JSON text that signed statements are made of: members in
// the byte order of their keys, no white space, one fixed escape set and one
// fixed number layout, so this computer and its peers write the same value as
// the same bytes. Pure functions; any thread.
#pragma once

#include <string>

#include "base/json.hpp"

namespace corvex::chat_key {

// The canonical text of any JSON value (UTF-8).
std::string canonical(const Json& value);

// The same value with every object's members, at every depth, in canonical
// order (ascending UTF-8 bytes of the keys).
Json canonical_sort(const Json& value);

// A binary64 number in the canonical layout (shortest digits; plain notation
// for decimal exponents -5 to 15, else "1e+16"-style). Non-finite: "null".
std::string canonical_double(double value);

}  // namespace corvex::chat_key
