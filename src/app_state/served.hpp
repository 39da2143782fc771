// The window's application state, for the parts the wiring fills that need
// it: it exists only once the window's start-up has built it, after the
// wiring ran. A value handed down, not a call up.
#pragma once

#include <memory>

#include "app_state/app_state.hpp"

namespace corvex::app_state {

// Hands over the state (the shell's start-up, once it is built); none takes
// it back. Only a weak hold is kept: the state's owner decides its life.
void serve(const std::shared_ptr<const app::AppState>& state);

// The state handed over, if it still lives; none before, and in programs
// (sub-programs, tests) that hand none over.
std::shared_ptr<const app::AppState> served();

}  // namespace corvex::app_state
