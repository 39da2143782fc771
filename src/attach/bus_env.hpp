// The environment that puts a Claude Code session on the agent bus as the
// Orchestrator's own session.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace corvex::queen {

inline std::vector<std::pair<std::string, std::string>> bus_env() { return {{"COR_VEX_AGENT_ROLE", "queen"}}; }

}  // namespace corvex::queen
