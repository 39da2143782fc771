/*
 * Turns a role's settings into a guard for one agent, words that guard for the person, and puts a
 * changed role into force on a running session. Denied tool names are first mapped to tool kinds;
 * a name without a kind, or kinds on an agent that does not ask for approval, ends in a refusal
 * instead of a partial guard. A role change goes through the same computation before the session
 * registry is consulted.
 */
#include "agents/role_guard.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "agents/drivers.hpp"
#include "agents/neighbours.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "rights/rights_file.hpp"
#include "roles/catalogue.hpp"

namespace corvex::agents {

namespace {


// Keeps first-seen order, so a role that denies both "Edit" and "Write" still lists "edit",
// "delete" and "move" once each.
void add_once(std::vector<std::string>& list, std::string_view item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.emplace_back(item);
}

// Adds the effect of one denied tool name (Claude Code's vocabulary).
void deny_tool(Guard& guard, std::string_view raw) {
    std::string name = text::trimmed_ascii(raw);
    if (name.empty()) return;
    // Kinds are coarser than tool names: denying "Write" alone also rejects every other edit,
    // delete and move call. `edits` is set only here and picks the wording of later sentences.
    if (name == "Edit" || name == "Write" || name == "MultiEdit" || name == "NotebookEdit") {
        add_once(guard.kinds, "edit");
        add_once(guard.kinds, "delete");
        add_once(guard.kinds, "move");
        guard.edits = true;
    } else if (name == "Bash") {
        add_once(guard.kinds, "execute");
    } else if (name == "Read") {
        add_once(guard.kinds, "read");
    } else if (name == "Grep" || name == "Glob") {
        add_once(guard.kinds, "search");
    } else if (name == "WebFetch" || name == "WebSearch") {
        add_once(guard.kinds, "fetch");
    } else {
        // The comparison is case-sensitive, so "bash" lands here and not under "execute";
        // role_guard then refuses the role.
        add_once(guard.names, name);
    }
}

}  // namespace

Result<Guard> role_guard(const AgentProfile& profile, const std::optional<std::string>& role) {
    Neighbours n = neighbours();
    // Resolved before the role is looked at, so an unknown data folder fails even a start without
    // a role.
    TRY(auto folder, n.data_dir());
    roles::Registry book = roles::load(folder);
    if (!role) return Guard{};

    if (const roles::Role* ruled = book.get(*role);
        ruled && book.enforce_rights && profile.driver != "claude-pty" && rights::profiled(*ruled)) {
        return fail(ruled->name + " has rights enforced by Corvex, which " + profile.name +
                    " cannot take yet. Start it with Claude Code, or turn off “Enforce role rights” in Settings › Roles.");
    }

    std::string id = text::trimmed_ascii(*role);
    if (id.empty()) return Guard{};
    const roles::Role* found = book.get(id);
    if (!found) {
        return fail("The role “" + utf8::shortened(id) + "” no longer exists (Settings › Roles), so Corvex cannot hold " + profile.name +
                    " to its rules. Pick a role that exists.");
    }

    Guard guard;
    guard.role = found->name;
    for (const auto& tool : found->deny) deny_tool(guard, tool);
    // These settings do not refuse the role; they are gathered so that guard_text can tell the
    // person what has no effect here.
    if (!found->model.empty()) guard.not_applied.emplace_back("model");
    if (!found->effort.empty()) guard.not_applied.emplace_back("effort");
    if (!found->allow.empty()) guard.not_applied.emplace_back("allowed tools");
    if (found->permission != "default") guard.not_applied.push_back("permission style " + found->permission);

    if (!guard.names.empty()) {
        return fail(fmt::format("The {} role denies {}, which Corvex cannot enforce on {} (only whole tool kinds). "
                                "Use Claude Code for this role, or change the role in Settings › Roles.",
                                found->name, fmt::join(guard.names, ", "), profile.name));
    }
    // Kinds take effect only by rejecting an approval request, so an agent that never asks would
    // run the denied tools unhindered.
    if (!guard.kinds.empty() && !profile.caps.approvals) {
        return fail(fmt::format("{} runs tools without asking for approval, so Corvex cannot hold it to the {} role "
                                "(it {}). Pick another agent for this role.",
                                profile.name, found->name, guard.edits ? "never edits files" : "denies some tools"));
    }
    return guard;
}

std::string guard_text(const Guard& guard, const std::optional<std::string>& mode) {
    std::vector<std::string> phrases;
    if (guard.edits) phrases.emplace_back("file edits are rejected");
    if (!guard.kinds.empty()) phrases.push_back(fmt::format("{} calls are rejected", fmt::join(guard.kinds, ", ")));
    if (mode) phrases.push_back("mode " + *mode);

    // A role "Reviewer" that denies "Edit", with no mode, reads "Reviewer role: file edits are
    // rejected, edit, delete, move calls are rejected", then the note on approval and a full stop.
    std::string text = guard.role + " role: ";
    text += phrases.empty() ? std::string("no tool rules") : fmt::format("{}", fmt::join(phrases, ", "));
    if (!guard.kinds.empty() || !guard.names.empty())
        text += " (when the agent asks for approval; its own auto-approve settings bypass this)";
    if (!guard.not_applied.empty()) text += fmt::format(". Not applied here: {}", fmt::join(guard.not_applied, ", "));
    text += ".";
    return text;
}

Status set_role(const std::string& session, const std::string& agent, const std::string& role) {
    auto p = profile(agent);
    if (!p) return fail("Unknown agent: " + utf8::shortened(agent));
    TRY(Guard guard, role_guard(*p, role));
    if (p->driver != "acp") return {};
    {
        auto held = running().lock();
        if (!held) return fail(std::string(kPoisonedText));
        // A session that is not registered counts as success: the role was checked, and there is
        // nothing running to hand the guard to.
        if (!(*held)->contains(session)) return {};
    }
    // The registry is unlocked before the protocol client runs.
    return neighbours().acp->set_guard(session, guard);
}

}  // namespace corvex::agents
