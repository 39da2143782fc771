/*
 * Runs the rules a start was handed, turning a missing rule into a refusal.
 */
#include "agents/start_policy.hpp"

namespace corvex::agents {

Result<Guard> apply_role_guard(const RoleGuard& rule, const AgentProfile& profile,
                               const std::optional<std::string>& role) {
    if (!rule) return fail(std::string(kNoRoleRules));
    return rule(profile, role);
}

std::optional<std::string> apply_model_refusal(const ModelRefusal& rule, const AgentProfile& profile,
                                               const std::optional<std::string>& role) {
    // The sentence itself is the refusal here; an empty optional would let the start go ahead.
    if (!rule) return std::string(kNoModelCheck);
    return rule(profile, role);
}

}  // namespace corvex::agents
