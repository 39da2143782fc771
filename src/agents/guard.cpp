/*
 * Words a role's guard for the person and passes a newly computed guard to a running protocol
 * session. `guard_text` only formats, while `set_role` checks the agent, the rule, the driver and
 * the registry in that order before it calls the client.
 */
#include "agents/guard.hpp"

#include <fmt/format.h>

#include "agents/drivers.hpp"
#include "agents/neighbours.hpp"
#include "base/utf8.hpp"

namespace corvex::agents {

// With role "tester", `edits` set, the one kind "execute" and mode "plan", the text begins "tester
// role: file edits are rejected, execute calls are rejected, mode plan", followed by the approval
// caveat.
std::string guard_text(const Guard& guard, const std::optional<std::string>& mode) {
    std::vector<std::string> phrases;
    if (guard.edits) phrases.emplace_back("file edits are rejected");
    if (!guard.kinds.empty()) phrases.push_back(fmt::format("{} calls are rejected", fmt::join(guard.kinds, ", ")));
    if (mode) phrases.push_back("mode " + *mode);

    std::string text = guard.role + " role: ";
    text += phrases.empty() ? std::string("no tool rules") : fmt::format("{}", fmt::join(phrases, ", "));
    if (!guard.kinds.empty() || !guard.names.empty())
        text += " (when the agent asks for approval; its own auto-approve settings bypass this)";
    if (!guard.not_applied.empty()) text += fmt::format(". Not applied here: {}", fmt::join(guard.not_applied, ", "));
    text += ".";
    return text;
}

Status set_role(const std::string& session, const std::string& agent, const std::string& role,
                const RoleGuard& rule, const std::shared_ptr<AcpLink>& acp) {
    auto p = profile(agent);
    if (!p) return fail("Unknown agent: " + utf8::shortened(agent));
    TRY(Guard guard, apply_role_guard(rule, *p, role));
    if (p->driver != "acp") return {};
    {
        auto held = running().lock();
        if (!held) return fail(std::string(kPoisonedText));
        // A session missing from the registry counts as success: the rule has been checked and
        // nothing is running to receive the guard.
        if (!(*held)->contains(session)) return {};
    }
    // The registry is unlocked before the protocol client runs.
    return (acp ? acp : stand_in_acp())->set_guard(session, guard);
}

}  // namespace corvex::agents
