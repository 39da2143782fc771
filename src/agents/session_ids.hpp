// The accepted forms of ids that reach session starts from outside, and the
// terminals running a companion action that must not outlive the app.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace corvex::agents {

// 1 to 64 bytes, each an ASCII hexadecimal digit of either case or "-".
bool valid_session_id(std::string_view id);

// Exactly "cns_" followed by 16 characters from "a"-"z" and "2"-"7".
bool valid_consent_id(std::string_view id);

// Lists a terminal that runs a companion action (once; a damaged list skips).
void share_run_started(const std::string& id);

// Drops every listing of `id`; an id not listed changes nothing.
void share_run_ended(const std::string& id);

// At exit: empties the list and ends each listed terminal in list order with
// `kill_terminal`, outside the list's lock. Without a way to end terminals (no
// application state), the ids are only forgotten.
void stop_share_runs(const std::function<void(const std::string&)>& kill_terminal);

}  // namespace corvex::agents
