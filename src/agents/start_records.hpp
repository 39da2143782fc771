// What a session driver is started with, what it answers, and the role guard
// and the Orchestrator's rules the request carries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/catalog.hpp"
#include "base/json.hpp"

namespace corvex::agents {

// What a role lets the workspace enforce on an agent that asks for approval
// before it runs tools. The default value is the empty guard: no role, no rules.
struct Guard {
    std::string role;                      // the role's display name; empty without a role
    std::vector<std::string> kinds;        // tool kinds whose calls are rejected, each once
    std::vector<std::string> names;        // denied tool names no kind covers
    std::vector<std::string> not_applied;  // role settings this guard does not apply
    bool edits = false;                    // file edits are rejected

    bool operator==(const Guard&) const = default;

    // True exactly when `kind` is one of `kinds` (case matters).
    bool denies(std::string_view kind) const;
};

// The refusal of a write to `path` (taken against `cwd`, the session's
// folder), or none.
using WriteJudge = std::function<std::optional<std::string>(const std::filesystem::path& cwd, const std::string& path)>;
// The option to select at once for a permission request; none: the person is asked.
using AutoAllow = std::function<std::optional<std::string>(const std::string& ws_session, const Json& params)>;

// What the Orchestrator's rules make of a protocol session's own requests,
// carried by its start as the role guard is. The default is a session they
// do not govern, whose requests all go to the person.
struct SessionRules {
    // An Orchestrator conversation: the commands it runs and the files it
    // writes are judged. A governed session whose start brought no
    // `judge_write` writes nothing.
    bool governed = false;
    WriteJudge judge_write = {};
    AutoAllow auto_allow = {};
};

// Everything a driver's start needs; the driver owns it from then on.
struct StartRequest {
    std::string ws_session;
    AgentProfile profile;
    std::string cwd;
    std::optional<std::string> resume;
    std::optional<std::string> prompt;
    std::vector<std::string> files;
    EnvPairs env;  // the first pair is always CORVEX_WS_SESSION
    std::vector<McpServer> mcp_servers;
    Guard guard;
    SessionRules rules = {};
};

// What a driver's start answers, and what the front end receives.
struct StartResult {
    std::optional<std::uint32_t> pid;
    std::optional<std::string> agent_session_id;

    bool operator==(const StartResult&) const = default;
    // {"pid":…,"agent_session_id":…}, absent values as null.
    Json to_json() const;
};

}  // namespace corvex::agents
