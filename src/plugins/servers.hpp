// Every MCP server the person has, wherever it is defined: the eleven
// places of the agents' files, the servers switched off and kept aside,
// installed Claude Code plugins' servers and, on request, the app's own; and
// what the read command answers for the MCP and skills page.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "plugins/entry.hpp"
#include "plugins/places.hpp"
#include "plugins/skills.hpp"

namespace corvex::plugins {

// One server as read.
struct Raw {
    std::string agent;  // agent id, or "app"
    std::string scope;  // user, local, project, plugin, app or roles
    std::string name;   // for a plugin's server "plugin:<plugin>:<name>"
    std::string file;   // with "~"; empty for the app's own servers
    Entry entry;
    std::optional<std::string> lock;  // why it cannot be switched off or changed here
    std::optional<fs::path> plugin_root;
    std::optional<std::string> plugin;
    std::optional<std::vector<std::string>> roles;
    bool enabled = true;
    bool editable = false;
};

struct Listing {
    std::vector<Raw> servers;
    std::vector<Json> problems;  // {agent, scope, file, reason} per place that did not read
};

// Never fails as a whole: a place that does not read is one problem, and
// the other places are still read. `~/.claude.json` is read and parsed once.
Listing raw_list(const Paths& paths, const std::optional<fs::path>& project, bool with_app);

// The installed Claude Code plugins, sorted by id (bytes).
std::vector<ClaudePlugin> claude_plugins(const fs::path& claude_dir);

// The object the front end shows for one server; `tests` is tests.json.
Json shown(const Raw& record, const std::optional<fs::path>& project, const std::vector<Json>& tests);

// The whole page: {servers, skills, problems, agents}, the staged removals
// left out. Settling the removals that are due is the caller's, first.
Json read_doc(const Paths& paths, const std::optional<fs::path>& project);

}  // namespace corvex::plugins
