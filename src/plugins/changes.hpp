// Adding a server, and switching servers off and on. Codex keeps a switched
// off server in its file with "enabled = false"; Claude Code's project
// servers are listed per person in the project's record in ~/.claude.json;
// every other place has no switch, so the definition moves into the
// editor's stash `disabled.json` and back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "plugins/places.hpp"

namespace corvex::plugins {

// Checks the name, the place and every field of `definition` (one sentence per
// problem, naming its field) and writes the server into the agent's file.
[[nodiscard]] Status add(const Paths& paths, const std::optional<fs::path>& cwd, std::string_view agent,
                         std::string_view scope, std::string_view name, const Json& definition);

[[nodiscard]] Status set_enabled(const Paths& paths, const std::optional<fs::path>& cwd, std::string_view agent,
                                 std::string_view scope, std::string_view name, bool on);

// The first stash record of the key, or none (only reads).
std::optional<Json> stash_take(const fs::path& state_dir, std::string_view key);
// Removes every record of the key and saves the stash (also when none).
[[nodiscard]] Status stash_drop(const fs::path& state_dir, std::string_view key);

// Milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_ms();

}  // namespace corvex::plugins
