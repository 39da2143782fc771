// The one place that fills the wiring slots (`corvex::Slot`): what a folder
// below calls in a folder above, handed down once at start-up.
#pragma once

#include <memory>

#include "app_state/app_state.hpp"

namespace corvex::app {

// Fills every wiring slot of the program, the agent runtime's through
// `install_agent_links`. Runs first in `main_entry` and in the tests' global
// environment, before any sub-program, window or test; a second call fills
// them again with the same.
void wire();

// The application state that filled slots reach once it exists (the
// window's, handed over when it is built): the terminals' process ids and
// the tokens of a host's shared connection. Before it, and in programs that
// build none, those slots answer as if no terminal and no host were known.
void serve_state(const std::shared_ptr<const AppState>& state);

}  // namespace corvex::app
