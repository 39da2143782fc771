// What the rest of the app does with a registered protocol session: the
// handshake that opens it, prompt turns, the person's answers and mode
// choices, role guards, cancelling, stopping, and the agent's process id.
//
// Every operation finds the session in the registry (`acp::conn`) and fails
// with "This agent session is not running." when it is not there. Any thread
// may call them; none holds the registry lock while it talks to the agent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/conn.hpp"
#include "agents/start_records.hpp"
#include "base/error.hpp"

namespace corvex::acp {

// Opens the agent's session on a connection just registered: `initialize`
// (version 1 only), then `session/resume` or `session/load` for a resume id
// the agent can use, else `session/new`; stores the session id and modes,
// emits session_start, the resume notice and the mode, then applies the
// role guard. Returns the agent's session id (no process id). Emits nothing
// when it fails; the caller stops the session.
[[nodiscard]] Result<agents::StartResult> handshake(const std::shared_ptr<Conn>& conn,
                                                    const agents::StartRequest& request);

// Starts one prompt turn on the thread "acp-turn-<id>" and returns at once.
// Fails, in this order, with the lookup's sentence, "The agent has no
// session yet.", the attachments' sentence, "The agent is still working on
// the last message." (nothing is sent), or the system's text when the
// thread cannot start. The turn emits turn_start, waits for `session/prompt`
// without a limit, clears the busy flag as soon as that returns, then emits
// turn_end (or access, limit or error and then turn_end).
[[nodiscard]] Status prompt(const std::string& ws_session, const std::string& text,
                            const std::vector<std::string>& files);

// Answers the open ask stored under `request_key` with the person's choice
// (an empty option id: no choice). Fails with "This question was already
// answered." when no such ask is open, and with the sending error when the
// answer cannot be written; the ask is then kept while the agent lives.
[[nodiscard]] Status respond(const std::string& ws_session, const std::string& request_key,
                             const std::string& option_id);

// Closes every open ask as cancelled, then sends `session/cancel`. The turn
// itself ends when the agent answers its prompt.
[[nodiscard]] Status cancel(const std::string& ws_session);

// Switches the session's mode as the person chose it (the role guard is not
// consulted); on any answer records it and emits the mode event.
[[nodiscard]] Status set_mode(const std::string& ws_session, const std::string& mode_id);

// Applies a role guard to a running session.
[[nodiscard]] Status set_guard(const std::string& ws_session, const agents::Guard& guard);

// The agent program's process id while it runs; none when it has ended, the
// session is not registered, or a lock is damaged.
std::optional<std::uint32_t> child_pid(const std::string& ws_session);

// Takes the session out of the registry, revokes its agent's caller tokens,
// answers its open asks as cancelled, ends its terminals, then ends and
// reaps the agent's process group. Sends nothing to the agent; an unknown id
// (or a damaged registry) does nothing.
void stop(const std::string& ws_session);

// True when the lower-cased text contains "auth", "login" or "sign in".
bool is_auth_error(std::string_view text);

}  // namespace corvex::acp
