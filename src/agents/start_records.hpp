// What a session driver is started with, what it answers, and the role guard
// the request carries.
#pragma once

#include <cstdint>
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
