// Claude Code started on this computer by `spawn_session`, in a terminal or
// headless: the start ticket's checkpoints, role rights, the project
// preparation, folder trust, the settings plan, the role's arguments and the
// launch line.
//
// The model gateway decides first whether the session runs on the person's
// Corvex balance (the gateway's variables, no key: Claude Code runs the
// `gateway-key` helper named in its settings) or on their own access, with a
// note in the terminal when it wanted the balance. The settings plan is the
// gateway attachment's (`attach::claude`), made through the gateway's
// planner: its own settings and MCP files and a kept report; a role with
// enforced rights starts only once its rights hook is written. The
// Orchestrator runs on Corvex's models only when its start says so
// (`modelSource` "corvex"); `balance` alone never puts it there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agents/start_policy.hpp"
#include "base/error.hpp"
#include "platform/platform.hpp"
#include "roles/launch.hpp"
#include "roles/records.hpp"

namespace corvex::session_start {

struct SpawnArgs;
struct SpawnPlace;

// What the Claude Code line is made of.
struct ClaudeLine {
    bool headless = false;
    bool resume = false;
    std::string claude_session;
    std::filesystem::path settings;
    std::vector<std::string> mcp_configs;
    std::string args_text;  // already quoted, each argument after one space
    std::optional<std::string> prompt;
};

// The role arguments' request of a Claude Code start (here or on a host).
roles::LaunchRequest claude_request(const SpawnArgs& a, const std::optional<std::string>& role,
                                   const std::optional<std::string>& permission, platform::Syntax syntax,
                                   roles::Repo repo, std::optional<std::string> team_rules, bool balance = false,
                                   bool worker_prompt = false);

// The team rules block of a start's project folder (here or on a host),
// asked on the blocking pool through the lookup `set_team_rules` put there;
// none when there is none, the ask failed or no lookup was put there.
std::optional<std::string> start_team_rules(const std::string& folder);

// Where every start of this folder and the driven starts ask the team's
// rules (`decisions::team_decisions_for`, put there by app/ at start-up; a
// test may put its own). Empty: no team.
void set_team_rules(agents::TeamRules lookup);

// The lookup `set_team_rules` put there; empty when none.
agents::TeamRules team_rules_lookup();

// "claude", the headless words, "--resume"/"--session-id" and the id, the
// quoted settings path, "--mcp-config" and the quoted files, the arguments,
// " -- " and the quoted prompt.
std::string claude_line(const ClaudeLine& line, platform::Syntax syntax);

// Starts Claude Code for `args` (kind "claude", on this computer); `ticket`
// is the start's attach ticket, `line_shell` the program that runs lines.
// Answers the process id (0 when unknown) or the sentence for the person.
[[nodiscard]] Result<std::uint32_t> start_claude(const SpawnArgs& args, const SpawnPlace& place,
                                                 std::uint64_t ticket, const std::string& line_shell);

}  // namespace corvex::session_start
