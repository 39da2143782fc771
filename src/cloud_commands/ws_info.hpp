// Facts about this workspace and this computer for the front end:
// `ws_info` (folders, the hook receiver's port, the person's login),
// `instance_version` (the companion's version line as the person's own login
// shell finds it) and `computer_name` (this computer's names).
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/person.hpp"

namespace corvex::app {
struct AppState;
}  // namespace corvex::app

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::cloud_commands::ws_info {

inline constexpr std::string_view kNoCompanion = "cor-vex not found on the login PATH";
inline constexpr std::chrono::seconds kVersionLimit{20};

// The answer, members in their fixed order. `who` is the person lookup's
// result, or none when that task failed (then "login" is "" and
// "full_name" null).
Json info(const app::AppState& state, const std::optional<person::Person>& who);

// The companion's version line in the login shell's standard output: the
// last line (read from the end, empty ones skipped, a carriage return before
// the line feed dropped) that mentions "cor-vex" in any ASCII case, trimmed.
// None when no line does.
std::optional<std::string> version_line(std::string_view out);

// Runs "cor-vex --version" through the login shell within `limit` (the whole
// group ended at the limit). Errors: the runner's sentence when the shell
// cannot start or overruns, `kNoCompanion` when no line names the companion
// or the shell exited other than 0.
[[nodiscard]] Result<std::string> instance_version(std::chrono::nanoseconds limit = kVersionLimit);

// Registers `ws_info`, `instance_version` and `computer_name`.
void register_commands(command::Registry& registry);

namespace testing {
// The limit `instance_version` runs under from the next call on; none
// restores the usual 20 s.
void set_version_limit(std::optional<std::chrono::nanoseconds> limit);
}  // namespace testing

}  // namespace corvex::cloud_commands::ws_info
