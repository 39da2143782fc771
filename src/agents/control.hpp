// Steering a session that runs on a session driver: prompt, answer, cancel,
// switch mode, stop.
//
// The first four find the session's driver through the running-session
// registry and run the driver operation on the blocking pool, waiting for its
// outcome; they answer the driver's sentence unchanged. Stopping answers at
// once and ends the session's program off the calling thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace corvex::agents {

class AttachLink;
class OrchestratorLink;

// What goes in front of a prompt: the text with the session's pending briefs
// (each used up), else unchanged.
using Brief = std::function<std::string(const std::string& session, std::string text)>;

// Sends a prompt, with `brief` (none: no briefs) applied once the session's
// driver is found, so a brief is not used up when the session has none.
[[nodiscard]] Status prompt_session(const std::string& session, std::string text, std::vector<std::string> files,
                                    const Brief& brief = {});

// Hands an answer to a permission request or question to the session's
// driver. The Orchestrator's own cards never come here: the command settles
// them at the gate (session_start/driven_commands.cpp).
[[nodiscard]] Status respond_session(const std::string& session, const std::string& request_id,
                                     const std::string& option_id);

// Cancels the driver's turn (the command denies the gate's open cards first).
[[nodiscard]] Status cancel_session(const std::string& session);

// Switches the session's mode; which modes exist is the driver's business.
[[nodiscard]] Status set_session_mode(const std::string& session, const std::string& mode);

// Stops the session: cancels a start in progress (its ticket of `attach`),
// clears what the Orchestrator keeps for it and ends its registrations (through
// `orchestrator`), removes its running entry and has its driver end it. Never
// fails. The driver's stop (which may wait for a process tree to end) runs on
// a worker thread; see `await_stop`.
void stop_session(const std::string& session, AttachLink& attach, OrchestratorLink& orchestrator);

// Waits until a stop of the session that `stop_session` handed to a worker
// thread has finished; returns at once when none is under way. A start of a
// session id must call this before it starts the agent, so that a late stop
// cannot end the new session.
void await_stop(const std::string& session);

}  // namespace corvex::agents
