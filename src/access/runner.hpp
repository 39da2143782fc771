// The timed runs of model access: a program's standard output when it ends
// with code 0 within the limit, nothing otherwise.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/process.hpp"

namespace corvex::access {

std::optional<std::string> output_within(process::Command command, std::chrono::seconds limit);

// `line` through the login shell (the companion's command lines).
std::optional<std::string> line_within(const std::string& line, std::chrono::seconds limit);

}  // namespace corvex::access
