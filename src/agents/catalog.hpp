// The fixed list of agent programs the workspace can start.
//
// Twelve entries in a fixed order: Claude Code, ten agents that speak the
// Agent Client Protocol, and the terminal-only Aider. The list has no file; it
// is built anew on every call from the model-access facts of each agent and the
// protocol launch table.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace corvex::agents {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

struct Launch {
    std::string binary;
    std::vector<std::string> args;         // "{id}" stands for the agent's session id
    std::vector<std::string> resume_args;  // "{id}" likewise
    EnvPairs env;
    std::vector<std::string> model_args;  // "{model}" stands for the model id
    std::optional<std::string> adapter;   // npm package of the protocol adapter
    std::vector<std::string> tui_resume;  // reopens a session in the agent's own interface

    bool operator==(const Launch&) const = default;
};

struct Attach {
    bool mcp = false;
    std::string hooks;  // "claude-settings" or empty
    bool proxy = false;
    std::string agent_hooks;  // "governor", "enforce" or empty
    std::optional<std::string> setup_key;
    bool guide = false;

    bool operator==(const Attach&) const = default;
};

struct Caps {
    bool chat = false;
    bool approvals = false;  // asks before it runs tools
    bool resume = false;
    bool terminal = false;
    bool queen = false;  // available to the Orchestrator

    bool operator==(const Caps&) const = default;
};

struct AgentProfile {
    std::string id;
    std::string name;
    std::string driver;  // "claude-pty", "acp" or "terminal"
    Launch launch;
    Attach attach;
    Caps caps;
    std::vector<std::string> sign_in;
    std::vector<std::string> key_env;
    std::optional<std::string> warning;

    bool operator==(const AgentProfile&) const = default;
    Json to_json() const;
};

// An MCP server handed to a session: a program the agent starts itself.
struct McpServer {
    std::string name;
    std::string command;
    std::vector<std::string> args;
    EnvPairs env;

    bool operator==(const McpServer&) const = default;
};

// The twelve profiles: claude, codex, copilot, gemini, cursor, opencode,
// goose, qwen, cline, droid, kiro, aider.
std::vector<AgentProfile> profiles();

// The profile whose id equals `id` byte for byte; none otherwise.
std::optional<AgentProfile> profile(std::string_view id);

// The POSIX shell line that reopens the agent's session `id` in the agent's own
// terminal interface. None for an unknown agent, an agent without such a line
// (Claude Code, Aider), or an id that is empty, starts with anything but an
// ASCII letter or digit, or holds characters other than letters, digits and
// "-", ".", ":", "_".
std::optional<std::string> agent_tui_line(std::string_view agent, std::string_view id);

// The profile's model arguments with "{model}" replaced; empty when `model` is
// empty (it is not trimmed) or the profile has none.
std::vector<std::string> model_args(const AgentProfile& profile, const std::string& model);

// False unless wanted and the Claude Code profile offers the agent guide.
bool claude_guided(bool wanted);

// The companion's MCP server, without environment.
McpServer corvex_mcp();

// One word for a POSIX shell: unchanged when made only of ASCII letters,
// digits and -_./=:@%+, ; otherwise single-quoted.
std::string posix_word(std::string_view word);

}  // namespace corvex::agents
