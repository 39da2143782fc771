// The person's own gateway setup in Claude Code's configuration (the
// companion's MCP server in one of Claude's scopes, its hooks in the settings
// files, a model address in their environment), read before every attach so
// that nothing runs twice. Only read: nothing here writes or reports an error.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "attach/claude_config.hpp"
#include "attach/fixture.hpp"
#include "base/json.hpp"

namespace corvex::attach {

struct Existing {
    std::optional<std::string> own_base_url = {};
    std::map<std::string, std::set<std::string>> own_hooks = {};  // hook key → matcher pieces
    std::set<std::string> own_actions = {};
    std::optional<std::string> mcp_scope = {};  // "user", "local" or "project"
    bool custom_headers = false;

    bool operator==(const Existing&) const = default;
};

// The companion action of a hook command ("hook rewrite"), none when the
// command is not a call of "cor-vex" / "cor-vex.exe".
std::optional<std::string> cor_vex_action(std::string_view command);
// The action of a group's first hook.
std::optional<std::string> group_action(const Json& group);
// event + " " + action.
std::string hook_key(std::string_view event, std::string_view action);
// Trimmed empty, "*" or ".*".
bool matches_all(std::string_view matcher);

// The server names of a project's ".mcp.json" text; none when it does not
// read as {"mcpServers": {...}}.
std::optional<std::set<std::string>> server_names_of(std::string_view text);

Existing existing_of(const std::optional<Json>& user, const std::optional<Json>& project,
                     const std::optional<Json>& local, const McpNames& state,
                     const std::optional<std::set<std::string>>& project_names, std::string_view folder_key);
Existing existing(const std::filesystem::path& claude_dir, const std::filesystem::path& state_file,
                  const std::filesystem::path& folder);
Existing existing_remote(const std::optional<Json>& user, const std::optional<Json>& project,
                         const std::optional<Json>& local, const std::optional<std::string>& state_text,
                         const std::optional<std::string>& mcp_text, std::string_view folder_key);

// The app's groups without what the person's own hooks already cover.
HookGroups uncovered(const HookGroups& groups, const Existing& existing);
// Only the "hook observe" and "hook rewrite-enforce" groups.
HookGroups enforcing_groups(const HookGroups& groups);
// "SessionStart (govern)", "PostToolUse Read|Bash (govern)".
std::string group_label(std::string_view event, const Json& group);
// The labels joined with ", ".
std::string describe(const HookGroups& groups);

}  // namespace corvex::attach
