// Housekeeping of the Claude Code settings files in the data folder: old
// per-session settings files (and leftovers of their writes) are swept at
// start; the shared hook settings are written again once the login shell's
// environment is known, since it can move Claude Code's folder.
#pragma once

#include <chrono>
#include <filesystem>

#include "base/error.hpp"

namespace corvex::app {
struct AppState;
class Registry;
}  // namespace corvex::app

namespace corvex::attach {

// Removes, in `folder` (not below), per-session settings files older than
// `max_age`, malformed ones whatever their age, and old temporaries of their
// writes. Never fails; every problem is passed over.
void sweep_settings(const std::filesystem::path& folder, std::chrono::seconds max_age);

// Waits for the login environment's capture, then writes "claude-hooks.json"
// and, when that worked, "queen-hooks.json" with the state's port and token.
[[nodiscard]] Status write_session_settings(const app::AppState& state);

// `refresh_session_settings`.
void register_commands(app::Registry& registry);

}  // namespace corvex::attach
