// The Orchestrator's start-up, above its parts: the callers, the Lead token
// and the agent runtime's link. Its askers, guards, seams and routes are
// wiring slots of the folders below, which app/'s wiring fills.
#pragma once

#include <filesystem>

namespace corvex::queen {

// At start-up: the caller state (with the data folder's logbook), the Lead
// store and the Orchestrator's link.
void start(const std::filesystem::path& data_dir);

}  // namespace corvex::queen
