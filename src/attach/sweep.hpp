// Housekeeping of the Claude Code settings files in the data folder: old
// per-session settings files (and leftovers of their writes) are swept at
// start; the shared hook settings are written again once the login shell's
// environment is known, since it can move Claude Code's folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace corvex::app {
struct AppState;
}  // namespace corvex::app

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::attach {

// The maximum age the start-up gives the sweep: 14 days.
inline constexpr std::chrono::seconds kSettingsMaxAge{1'209'600};

// Removes, among the folder's own entries (never below them; judged without
// following links, a link removed as a link):
// - ".<...>-cv-<...>.tmp" older than `max_age`;
// - "claude-hooks-cv-<mode>-<16 hex>.json" and "queen-hooks-cv-..." older
//   than `max_age` (mode "hybrid" or "replace");
// - any other "claude-hooks-cv-*.json" or "queen-hooks-cv-*.json" whatever
//   its age.
// Silent: every failure (listing, metadata, removal) is passed over.
void sweep_settings(const std::filesystem::path& folder, std::chrono::seconds max_age);

// Waits for the login environment's capture, then writes "claude-hooks.json"
// and, when that worked, "queen-hooks.json" with the state's port and token.
[[nodiscard]] Status write_session_settings(const app::AppState& state);

// `refresh_session_settings`, `corvex_attach`, `corvex_mode_offer` (attach/commands).
void register_commands(command::Registry& registry);

struct ModeOffer {
    bool replace = true;
    std::string why = {};
};
// Replace can be offered when the person declares the companion's server or
// the companion is installed here.
ModeOffer mode_offer(bool own_server, bool installed);

}  // namespace corvex::attach
