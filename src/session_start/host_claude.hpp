// Claude Code on a host: what the host start hands the tmux session of a
// Claude Code session. The settings, MCP files and rights file the session
// reads there, its start and resume lines, and the environment of its tmux
// session, made from the host's pre-check. The host start uploads the files
// and starts the session; nothing here writes on this computer except the
// attachment record.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "remote/host_sessions.hpp"
#include "remote/precheck.hpp"

namespace corvex::app {
struct AppState;
}  // namespace corvex::app

namespace corvex::session_start {

struct SpawnArgs;

// The parts of a Claude Code line on a host; every path is a host path.
struct HostClaudeLine {
    std::string rights_prefix = {};  // empty, or ending with a blank
    std::string inline_env = {};     // `remote::inline_line` of the session's pairs
    std::string claude_session = {};
    std::string settings = {};
    std::vector<std::string> mcp = {};
    std::string args_text = {};            // the role arguments, each after a blank
    std::optional<std::string> prompt = {};  // trimmed, not empty
    bool resume = false;
};

// (start line, resume line). The start line resumes when `resume` is set and
// carries the prompt otherwise; the resume line always resumes and never
// carries it. Both end in "; exec bash -l" so a shell stays when the agent ends.
std::pair<std::string, std::string> host_claude_lines(const HostClaudeLine& line);

// Whether the settings run the companion's rights hook before tool calls.
bool holds_rights_hook(const Json& settings);

// What the host start does with a Claude Code session.
struct HostClaude {
    std::string start_line;
    std::string resume_line;
    remote::EnvPairs session_env;  // added to the tmux session's environment
    std::vector<std::pair<std::string, std::string>> uploads;
};

// Prepares a Claude Code session in `found.cwd` on `a.host` from the pre-check.
// Errors are sentences for the person.
[[nodiscard]] std::expected<HostClaude, std::string> host_claude(const SpawnArgs& a, const app::AppState& app,
                                                                 const remote::RemoteSetup& found);

}  // namespace corvex::session_start
