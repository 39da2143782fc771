// The `gateway-key` mode of this executable, which Claude Code runs as its
// key helper: it asks the companion for a fresh gateway key and prints it on
// standard output (the only place a key is ever printed), or prints one line
// on standard error and fails; a refusal of the gateway goes into the shared
// refusal record. And the command line that names this mode in a session's
// Claude settings.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace corvex::gateway_state {

inline constexpr std::string_view kHelperEnding = ". Start a new session: it uses your own subscription.";

// Runs the mode; `args` are the arguments after the mode word. Answers the
// exit status (0 with the key printed, 1 with one line on standard error).
int helper_main(const std::vector<std::string>& args, std::FILE* out = stdout, std::FILE* err = stderr);

// "\"<executable>\" gateway-key \"<data folder>/gateway-refusal.json\"", the
// last part only when the data folder is set and its path is safe inside
// POSIX double quotes; none when the executable's path is not.
std::optional<std::string> helper_command();

// The GatewayView of `gateway_state` for the usage document and the refusal
// record: never asks for a key, never uses the cache.
Json card(bool force);

namespace testing {
// Replaces the running executable's path (empty: /proc/self/exe).
void set_executable(std::function<std::optional<std::filesystem::path>()> exe);
}  // namespace testing

}  // namespace corvex::gateway_state
