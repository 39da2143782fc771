// The start-up sweep of the per-session Claude settings files in the data
// folder: old ones go, with the leftover temporaries of their writes, and
// names that only look like them go at once.
#pragma once

#include <chrono>
#include <filesystem>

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

}  // namespace corvex::attach
