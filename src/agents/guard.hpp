// Holding an agent on the protocol driver to its session's role: the guard in
// words, and the command that hands a new one to a running session. What the
// role asks is read above this folder (`session_start::role_guard`), which
// passes it in as the rule.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agents/start_policy.hpp"
#include "agents/start_records.hpp"
#include "base/error.hpp"

namespace corvex::agents {

class AcpLink;

// The guard in one sentence for the person, with the session mode it
// switched to when it switched one.
std::string guard_text(const Guard& guard, const std::optional<std::string>& mode);

// The command behind `agent_set_role`: computes the guard with `rule`
// (reporting a refusal whatever the driver; an empty rule refuses) and hands
// it to a running protocol session through `acp` (null: the stand-in, which
// has no connections).
[[nodiscard]] Status set_role(const std::string& session, const std::string& agent, const std::string& role,
                              const RoleGuard& rule, const std::shared_ptr<AcpLink>& acp);

}  // namespace corvex::agents
