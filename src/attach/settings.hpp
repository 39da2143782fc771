// The shared Claude Code hook settings ("claude-hooks.json" and the
// Orchestrator's "queen-hooks.json"): every hook event is posted by curl to
// the hook receiver with the session named in the X-WS-Session header;
// language-server plugins are turned off, the mode is "auto" and plan mode
// is denied.
//
// The receiver's address with its token never appears on a command line
// (other users can read /proc/*/cmdline) nor in the settings: each hook
// command reads it with `curl -K` from a 0600 file of its route in the data
// folder ("hook.curl", "permit.curl", "overlap.curl").
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::hooks {

// The curl configuration of a route ("hook", "permit", "overlap") in `folder`.
std::filesystem::path curl_file(const std::filesystem::path& folder, std::string_view route);

// The three hook commands, reading the address from `curl_config`.
std::string event_command(const std::filesystem::path& curl_config);
std::string permit_command(const std::filesystem::path& curl_config);
std::string overlap_command(const std::filesystem::path& curl_config);

// The "enabledPlugins" map: the four language-server plugins Claude Code
// offers by default, then every enabled or installed plugin of the Claude
// configuration folder that brings its own language servers, each false.
Json disabled_plugins(const std::filesystem::path& claude_dir);

// The whole settings document, the commands reading the curl files of `folder`.
Json settings_document(const std::filesystem::path& folder, const std::filesystem::path& claude_dir,
                       bool orchestrator);

// Writes the route's curl configuration files beside `target` and then the
// settings document at `target`, each privately and atomically. Errors are
// the system's texts.
[[nodiscard]] Status write_settings(const std::filesystem::path& target, std::uint16_t port, const std::string& token,
                                    bool orchestrator);

}  // namespace corvex::hooks
