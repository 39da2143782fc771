// The check of a tool call's arguments against the tool's input schema,
// before anything of the call runs: a call the front end could only
// misread never reaches it, and the caller learns which argument to fix.
//
// It knows the keywords the catalogue writes (type, properties, required,
// enum, items, anyOf; description is text only) with their JSON Schema
// meaning: schemas are open, so members the schema does not list pass, and
// an integer is any number without a fraction (2.0 passes, 2.5 does not).
// Limits that a description states in words stay the front end's to apply.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace corvex::queen {

// None when `arguments` fit `schema` (absent or null arguments count as {}),
// else the sentence for the caller: the tool and the first failing argument
// by its path, such as `folders[0].sessions[1].name`.
std::optional<std::string> check_arguments(std::string_view tool, const Json& schema, const Json& arguments);

}  // namespace corvex::queen
