// Claude Code's hook events, as posted to the hook receiver, turned into
// session events.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agents/events.hpp"

namespace corvex::agents {

// The member as a string when it is one; otherwise the empty string.
std::string str_of(const Json& value, std::string_view key);
// The member when it is a non-empty string; otherwise none.
std::optional<std::string> opt_str(const Json& value, std::string_view key);
// An owned copy of a literal.
inline std::string s(std::string_view text) { return std::string(text); }

// One hook body (with the workspace session id under "ws_session") as an
// envelope from "claude-pty", the body kept as `raw`; none for a body that is
// not an object or a hook event the session view does not show. Never fails.
std::optional<AgentEnvelope> claude_envelope(Json body);

// True only for the subagent notices: the one kind of hook event still shown
// for a session whose events otherwise come from the headless driver's stream.
bool hook_only(const AgentEvent& event);

}  // namespace corvex::agents
