// The front-end commands on local terminals: typing, resizing, letting go,
// ending for good, and which sessions are quiet.
#pragma once

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::command {
class Call;
class Registry;
}  // namespace corvex::command

namespace corvex::pty {
class PtyManager;
}

namespace corvex::terminals {

// {id, data}: typed input; null, or the registry's refusal.
[[nodiscard]] Result<Json> write_pty(const pty::PtyManager& terminals, const command::Call& call);
// {id, cols, rows}: null, or the registry's refusal.
[[nodiscard]] Result<Json> resize_pty(const pty::PtyManager& terminals, const command::Call& call);
// {id}: a start in progress gives up; the local terminal ends (a session on a
// host keeps running there). Null, also for an unknown id.
[[nodiscard]] Result<Json> detach_pty(const pty::PtyManager& terminals, const command::Call& call);
// {id, host?, queen?}: ends the session for good. Null.
[[nodiscard]] Result<Json> kill_pty(const pty::PtyManager& terminals, const command::Call& call);
// {sessions: [{id, companion?}]}: the ids of the quiet ones, in the order given.
[[nodiscard]] Result<Json> quiet_sessions(const pty::PtyManager& terminals, const command::Call& call);

// At exit: ends every terminal that runs a companion action (the sign-in
// and sharing terminals), so none outlives the app; without terminals the
// list is only forgotten.
void end_shared_runs(const pty::PtyManager* terminals);

// Registers the commands above, each on the application state's terminal
// registry (`spawn_session` is registered by the session start).
void register_commands(command::Registry& registry);

}  // namespace corvex::terminals
