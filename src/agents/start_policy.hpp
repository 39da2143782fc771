// The rules a driven start applies, given to it by the command that makes it:
// the command's folder reads the role catalogue, the model catalogue and the
// team's list, which sit above this folder, and hands their answers down as
// functions of the start request.
//
// An empty rule refuses with its sentence, so a start that nobody gave its
// rules cannot run unguarded; an empty team lookup knows no team.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "agents/catalog.hpp"
#include "agents/start_records.hpp"
#include "base/error.hpp"

namespace corvex::agents {

// The guard a start's role holds the agent to, or the sentence refusing the role.
using RoleGuard = std::function<Result<Guard>(const AgentProfile&, const std::optional<std::string>& role)>;

// The refusal of a role that must run on the product's own models when the
// agent cannot; none when it may run. May block.
using ModelRefusal =
    std::function<std::optional<std::string>(const AgentProfile&, const std::optional<std::string>& role)>;

// The team's binding rules for agents in a folder; may block.
using TeamRules = std::function<std::optional<std::string>(const std::string& folder)>;

// What an empty rule answers.
inline constexpr std::string_view kNoRoleRules =
    "This start was given no role rules to apply, so the agent was not started.";
inline constexpr std::string_view kNoModelCheck =
    "This start was given no check of the product's models, so the agent was not started.";

// The rule's guard; the refusal above when the rule is empty.
[[nodiscard]] Result<Guard> apply_role_guard(const RoleGuard& rule, const AgentProfile& profile,
                                             const std::optional<std::string>& role);

// The rule's refusal; the refusal above when the rule is empty.
std::optional<std::string> apply_model_refusal(const ModelRefusal& rule, const AgentProfile& profile,
                                               const std::optional<std::string>& role);

}  // namespace corvex::agents
