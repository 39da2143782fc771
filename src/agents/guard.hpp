// Holding an agent on the protocol driver to its session's role: the guard in
// words, and the command that hands a new one to a running session. What the
// role asks is read above this folder (`session_start::role_guard`, reached through
// `Neighbours::role_guard`).
#pragma once

#include <optional>
#include <string>

#include "agents/start_records.hpp"
#include "base/error.hpp"

namespace corvex::agents {

// The guard in one sentence for the person, with the session mode it
// switched to when it switched one.
std::string guard_text(const Guard& guard, const std::optional<std::string>& mode);

// The command behind `agent_set_role`: computes the guard (reporting a
// refusal whatever the driver) and hands it to a running protocol session.
[[nodiscard]] Status set_role(const std::string& session, const std::string& agent, const std::string& role);

}  // namespace corvex::agents
