// Display forms of paths with "~" for the home folder, as the MCP editor and
// the chat's step notes show them. Always text, never a failure.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/home_text.hpp"

namespace corvex::plugins {

// The home shortening of the ground, under the names this folder's readers
// call it by.
using platform::home_short;
using platform::tilde_in;

// The path as text (invalid UTF-8 replaced) through `tilde_in`.
std::string tilde(const std::filesystem::path& path);

// ---------------------------------------------------------------------------
// Where the agents keep their MCP servers.
//
// The MCP editor keeps no copy of an agent's servers: it reads and changes
// the files each agent reads itself. Everything here reads the environment
// and the files afresh; nothing is cached between calls.

namespace fs = std::filesystem;

// The folders and files of one operation, built afresh for each.
struct Paths {
    fs::path home;         // the home folder; empty when none is known
    fs::path claude_json;  // Claude Code's user file (".claude.json")
    fs::path claude_dir;   // Claude Code's configuration folder
    fs::path state_dir;    // "plugins" in the data folder: the editor's list files
    fs::path workspace;    // "workspace.json" in the data folder
    fs::path data;         // the data folder

    // The paths of the current environment. Home is `HOME` when absolute,
    // else the password database's; `CLAUDE_CONFIG_DIR` counts only when
    // absolute (a relative one would depend on the folder the app runs in).
    static Paths real();
};

// One place where an agent keeps MCP servers.
struct Loc {
    fs::path file;
    std::vector<std::string> keys;  // key path to the servers object; empty for TOML
    std::string_view agent;
    std::string_view scope;
    bool toml = false;
};

// The six agents, in the order the front end lists them.
inline constexpr std::array<std::string_view, 6> kAgents = {"claude", "codex", "cursor", "gemini", "qwen", "copilot"};

// The place of `agent` and `scope` for the project, or a sentence: "Pick a
// project for a project server." for a project place without a folder, and
// "<agent> keeps no <scope> servers the app can change." for a pair the
// editor does not know. The file is not looked at.
[[nodiscard]] Result<Loc> loc(const Paths& paths, std::string_view agent, std::string_view scope,
                              const std::optional<fs::path>& project);

// "local" and "project" need a folder that is one of the person's projects.
[[nodiscard]] Status check_place(const fs::path& workspace, std::string_view scope,
                                 const std::optional<fs::path>& project);

// Nothing when `folder` (absolute, without "..") lies in a project of the
// workspace file; else "<folder> is not one of your projects; add it as a
// project first." A missing or unreadable workspace has no projects.
[[nodiscard]] Status known_project(const fs::path& workspace, const fs::path& folder);

// The path is the root or lies below it: by components, by text ("/" as the
// only separator: a backslash is a name character here), or canonically.
bool inside(const fs::path& path, const fs::path& root);

// The folder whose existence shows that the agent is installed.
std::optional<fs::path> agent_dir(const fs::path& home, std::string_view agent);

// The project folder of a command's `cwd` argument; absent or empty is none.
std::optional<fs::path> cwd_of(const std::optional<std::string>& cwd);

// The member of `doc`'s "projects" object under which Claude Code keeps the
// project (its canonical path first, then as given), or none.
std::optional<std::string> claude_project_key(const Json& doc, const fs::path& project);

// Why a shared project file of Cursor, Gemini or Qwen cannot be switched for
// one person; none for every other place.
std::optional<std::string> lock_reason(std::string_view agent, std::string_view scope);

// The `agents` list of the read command: {id, present, scopes} per agent.
Json agents_list(const Paths& paths, bool with_project);

// The path as (lossy) text, unshortened.
std::string path_text(const fs::path& path);

}  // namespace corvex::plugins
