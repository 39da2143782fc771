// Holding an agent on the protocol driver to its session's role.
//
// Such an agent can only be held at two points: when it asks for approval
// before a tool call (the call is rejected by its tool kind) and through the
// session mode. The guard records what can be enforced; a role that asks for
// more than the agent can be held to is refused in words.
#pragma once

#include <optional>
#include <string>

#include "agents/catalog.hpp"
#include "agents/start_records.hpp"
#include "base/error.hpp"

namespace corvex::agents {

// The guard of a session in `role` (as the front end sent it) on `profile`.
// No role, or a role of blanks only, gives the empty guard. Fails with a
// sentence when the data folder cannot be found, the role no longer exists,
// its rights are enforced and the agent is not Claude Code, it denies tools no
// kind covers, or it denies tools and the agent never asks for approval.
[[nodiscard]] Result<Guard> role_guard(const AgentProfile& profile, const std::optional<std::string>& role);

// The guard in one sentence for the person, with the session mode it
// switched to when it switched one.
std::string guard_text(const Guard& guard, const std::optional<std::string>& mode);

// The command behind `agent_set_role`: computes the guard (reporting a
// refusal whatever the driver) and hands it to a running protocol session.
[[nodiscard]] Status set_role(const std::string& session, const std::string& agent, const std::string& role);

}  // namespace corvex::agents
