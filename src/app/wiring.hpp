// The one place that fills the wiring slots (`corvex::Slot`): what a folder
// below calls in a folder above, handed down once at start-up.
#pragma once

#include "claude/stream.hpp"
#include "hooks/receiver.hpp"

namespace corvex::app {

// Fills every wiring slot of the program, the agent runtime's through
// `install_agent_links`. Runs first in `main_entry` and in the tests' global
// environment, before any sub-program, window or test; a second call fills
// them again with the same. The parts that need the window's application
// state (a terminal's process, a host's shared connection) reach it through
// `app_state::served`, and answer as if no terminal were known and no host
// needed a connection first before it is handed over.
void wire();

// The hook receiver's links to the Orchestrator runtime: its MCP endpoint and
// permission hook (`queen::routes`, a caller identified by its live terminal)
// and its front-end question for the overlap guard. The shell hands them to
// `hooks::start`.
hooks::Links hook_links();

// Tells the Orchestrator's gate of each answer the Claude Code driver relays
// (`queen_agent::relayed`); the shell hands it to the driver it registers.
claude_stream::AnswerSeen relay_notice();

}  // namespace corvex::app
