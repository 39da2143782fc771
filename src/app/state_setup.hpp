// Builds the one application state with its registries: the start list and
// the local terminals, whose ends are told to the Orchestrator runtime, the
// companion registrations and the host runs.
#pragma once

#include <memory>

#include "app_state/app_state.hpp"

namespace corvex::app {

// Builds the state from the data folder and this launch's values. Creates
// nothing on disk.
std::shared_ptr<AppState> make_app_state(AppStateOptions options);

}  // namespace corvex::app
