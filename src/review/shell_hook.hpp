// Agents' shell commands followed from start to end: a snapshot at the
// start, another at the end, and the paths that changed in between become
// the turn's own (`touched`). While a command runs, rejects in its worktree
// wait (`review::shells`).
//
// Two callers: the hook receiver (Claude Code's hooks, through
// `shell_hook_wanted` and `shell_hook`, on a thread of its own) and the
// front end's `review_tool` (through `shell_tool`).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "hostfs/hostfs.hpp"

namespace corvex::command {
class Host;
}  // namespace corvex::command

namespace corvex::review {

// True when the hook request is a shell command's: `hook_event_name` is
// PreToolUse, PostToolUse, PostToolUseFailure or PermissionDenied; the part
// of `tool_name` after its last "__" is Bash, shell, execute, ctx_shell or
// ctx_execute; `ws_session` and `cwd` are non-empty strings. The receiver
// calls it for every request on its hook routes (`ws_session` being the
// `X-WS-Session` header it put into the object).
bool shell_hook_wanted(const Json& hook);

// Handles one wanted hook request (blocking: snapshots and a diff run here;
// the receiver calls it on its "review-shell" thread before it emits the
// agent event). `from_host` is true on the receiver's route for host
// sessions. Failures go to stderr as "review shell <event>: <error>".
void shell_hook(const command::Host& app, const Json& hook, bool from_host);

// Records one event ("start", "end" or "denied"; other words do nothing) of
// the shell command `tool_id` of session `id` working in `cwd`.
[[nodiscard]] Status shell_tool(const hostfs::At& at, const std::string& id, const std::string& cwd,
                                std::string_view event, const std::string& tool_id);

}  // namespace corvex::review

namespace corvex::review::testing {
// Runs `delay` at the start of each "start" after its clock is read, so a
// test can make the start take longer than 1.8 s; empty removes it.
void set_shell_start_delay(std::function<void()> delay);
}  // namespace corvex::review::testing
