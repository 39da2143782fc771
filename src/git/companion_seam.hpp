// What the git driver needs of the companion client and its context layer
// until those land: where the companion program is, the call log of the
// health page, the JSON document in a command's output, and whether the
// companion offers a document kind.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/json.hpp"

namespace corvex::git::companion {

// The companion program "cor-vex": an executable regular file in an absolute
// folder of the login PATH; none when there is none.
std::optional<std::filesystem::path> binary();

// Counts one companion call in the call log. Does nothing until the log exists.
void record(std::string_view label, std::chrono::nanoseconds took, bool ok);

// The JSON object in a command's output: the trimmed text from its first "{"
// to the end when that is one object, else the last non-empty line starting
// with "{" read alone; none when neither reads. Parsed with the nesting limit
// of `parse_json`.
std::optional<Json> json_doc(std::string_view output);

// How the companion offers a document kind.
enum class Offered { Service, CommandLine, No };
// Not offered until the companion's capabilities are read.
Offered offered_now(std::string_view kind);

}  // namespace corvex::git::companion
