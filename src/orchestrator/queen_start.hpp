// The Orchestrator's start-up, above its parts: the callers, the Lead token,
// the bridge's askers, the agent runtime's seams and link, the guards and the
// endpoint's routes.
#pragma once

#include <filesystem>

namespace corvex::queen {

// At start-up: the caller state (with the data folder's logbook), the Lead
// store, the askers, the revocation of an ended agent process's callers, the
// Orchestrator's link and the MCP endpoint and permission hook on the
// receiver's routes.
void start(const std::filesystem::path& data_dir);

}  // namespace corvex::queen
