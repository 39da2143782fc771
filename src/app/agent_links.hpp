// The agent runtime core's links to the folders above it, each a wiring slot
// of agents/ or session_start/: the Orchestrator runtime and its tool
// catalogue, the gateway attachment with its start tickets, model access and
// its facts behind the agent profiles, the protocol client, the model
// catalogue, and the team's rules every start asks. The role guard and the
// product-model refusal are no links: the driven-start commands pass them.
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
