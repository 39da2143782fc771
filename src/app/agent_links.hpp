// The agent runtime's wiring slots, of agents/ and session_start/: the model
// catalogue and the team's rules every start asks. The Orchestrator's link,
// the gateway attachment, model access, the protocol client, the role guard
// and the product-model refusal are no slots: the driven-start and stop
// commands pass them.
#pragma once

namespace corvex::app {

// Fills them. Runs first in `main_entry` and in the tests' global
// environment, before any sub-program or the window reads a profile or
// starts a session; filling again gives the same parts. No link keeps state
// of its own: each reaches its runtime as it is when called, so the
// start-up steps that set those runtimes up (`queen::start`, `access::init`,
// ...) may run later.
void install_agent_links();

}  // namespace corvex::app
