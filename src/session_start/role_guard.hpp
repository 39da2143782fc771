// Holding an agent on the protocol driver to its session's role.
//
// Such an agent can only be held at two points: when it asks for approval
// before a tool call (the call is rejected by its tool kind) and through the
// session mode. The guard records what can be enforced; a role that asks for
// more than the agent can be held to is refused in words. The driven-start
// commands (driven_commands) hand it to the runtime core below, where the
// guard's sentence and the work of `agent_set_role` stay (agents/guard).
#pragma once

#include <optional>
#include <string>

#include "agents/catalog.hpp"
#include "agents/start_records.hpp"
#include "base/error.hpp"

namespace corvex::session_start {

// The guard of a session in `role` (as the front end sent it) on `profile`.
// No role, or a role of blanks only, gives the empty guard. Fails with a
// sentence when the data folder cannot be found, the role no longer exists,
// its rights are enforced and the agent is not Claude Code, it denies tools no
// kind covers, or it denies tools and the agent never asks for approval.
[[nodiscard]] Result<agents::Guard> role_guard(const agents::AgentProfile& profile, const std::optional<std::string>& role);

}  // namespace corvex::session_start
