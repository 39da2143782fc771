// The companion's environment of a session on this computer: who the session
// is (its id and the name the person gave its tab), its role and its project.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvex::attach {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// 1 to 128 ASCII letters, digits, "-", ".", ":" or "_".
bool valid_session_id(std::string_view id);

// The companion's environment of a session: COR_VEX_SESSION_ID = `id`, then
// COR_VEX_SESSION_NAME when the person named the session (the `session_name`
// command); an empty list for an id that breaks `valid_session_id`. Read at
// the start, so a later rename reaches only later starts.
EnvList session_env(const std::string& id);

// What a session start takes from the attachment: the project root, the
// companion's pairs and the marker files made for it.
struct SpawnPrep {
    std::optional<std::string> root;
    EnvList env;  // COR_VEX_AGENT_ROLE; COR_VEX_ROLE (not for the Orchestrator); COR_VEX_PROJECT_ROOT
    std::vector<std::filesystem::path> markers;
};

// The value given as COR_VEX_AGENT_ROLE: "queen" for the Orchestrator; a
// role id that is 1 to 64 ASCII letters, digits, "-" or "_" (after trimming)
// and not a reserved name; "worker" for anything else.
std::string role_value(const std::optional<std::string>& role, bool orchestrator);

// Prepares a start in `folder` (none for a session on another computer, where
// nothing is prepared here). Never fails: folder and marker problems go to
// stderr and the start goes on. Touches the disk; call it off the UI thread.
SpawnPrep prepare_spawn(const std::optional<std::string>& folder, const std::optional<std::string>& role,
                        bool orchestrator);

// A project's gateway attachment mode; Unset when the launch named neither word.
enum class Mode { Hybrid, Replace, Unset };

// Exactly "hybrid" or "replace" (byte for byte, nothing trimmed or folded);
// anything else, or none, is Unset.
Mode parse_mode(const std::optional<std::string>& word);

// The companion's tool name inside a Claude Code tool name: the rest after
// "mcp__cor-vex__" when it is not empty and holds no "__"; none for the bare
// prefix, other servers and names with a further "__".
std::optional<std::string> own_mcp_tool(std::string_view name);

}  // namespace corvex::attach
