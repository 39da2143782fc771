/*
 * Translates a role's denied tools into a Guard for an agent, or refuses the start with a sentence
 * for the user. Denials are sorted into whole tool kinds and leftover names; a leftover name, or a
 * kind on an agent that does not ask for approval, ends in a refusal. Role settings the guard does
 * not carry are listed in it instead.
 */
#include "session_start/role_guard.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "agents/neighbours.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "rights/rights_file.hpp"
#include "roles/catalogue.hpp"

namespace corvex::session_start {

using agents::Guard;

namespace {


// Several tools share a kind, so denying both Edit and Write still lists "edit" once.
void add_guard_entry(std::vector<std::string>& list, std::string_view item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.emplace_back(item);
}

// Adds the effect of one denied tool name (Claude Code's vocabulary).
void deny_guard_tool(Guard& guard, std::string_view raw) {
    std::string name = text::trimmed_ascii(raw);
    if (name.empty()) return;
    // Denying one editing tool blocks deleting and moving as well. The match is exact: "Bash(git
    // push:*)" is not "Bash", lands in names and makes role_guard refuse the start.
    if (name == "Edit" || name == "Write" || name == "MultiEdit" || name == "NotebookEdit") {
        add_guard_entry(guard.kinds, "edit");
        add_guard_entry(guard.kinds, "delete");
        add_guard_entry(guard.kinds, "move");
        guard.edits = true;
    } else if (name == "Bash") {
        add_guard_entry(guard.kinds, "execute");
    } else if (name == "Read") {
        add_guard_entry(guard.kinds, "read");
    } else if (name == "Grep" || name == "Glob") {
        add_guard_entry(guard.kinds, "search");
    } else if (name == "WebFetch" || name == "WebSearch") {
        add_guard_entry(guard.kinds, "fetch");
    } else {
        add_guard_entry(guard.names, name);
    }
}

}  // namespace

Result<Guard> role_guard(const agents::AgentProfile& profile, const std::optional<std::string>& role) {
    agents::Neighbours n = agents::neighbours();
    TRY(auto folder, n.data_dir());
    roles::Registry book = roles::load(folder);
    // No role means no restrictions, as does a blank one below.
    if (!role) return Guard{};

    // Comes before the deny list is read: a role with enforced rights is refused on other drivers
    // even if it denies no tool.
    if (const roles::Role* ruled = book.get(*role);
        ruled && book.enforce_rights && profile.driver != "claude-pty" && rights::profiled(*ruled)) {
        return fail(ruled->name + " has rights enforced by Corvex, which " + profile.name +
                    " cannot take yet. Start it with Claude Code, or turn off “Enforce role rights” in Settings › Roles.");
    }

    std::string id = text::trimmed_ascii(*role);
    if (id.empty()) return Guard{};
    const roles::Role* found = book.get(id);
    // A missing role is an error, because an empty guard would start the agent without any limits.
    if (!found) {
        return fail("The role “" + utf8::shortened(id) + "” no longer exists (Settings › Roles), so Corvex cannot hold " + profile.name +
                    " to its rules. Pick a role that exists.");
    }

    Guard guard;
    guard.role = found->name;
    for (const auto& tool : found->deny) deny_guard_tool(guard, tool);
    // These do not stop the start; they are only recorded as not applied.
    if (!found->model.empty()) guard.not_applied.emplace_back("model");
    if (!found->effort.empty()) guard.not_applied.emplace_back("effort");
    if (!found->allow.empty()) guard.not_applied.emplace_back("allowed tools");
    if (found->permission != "default") guard.not_applied.push_back("permission style " + found->permission);

    if (!guard.names.empty()) {
        return fail(fmt::format("The {} role denies {}, which Corvex cannot enforce on {} (only whole tool kinds). "
                                "Use Claude Code for this role, or change the role in Settings › Roles.",
                                found->name, fmt::join(guard.names, ", "), profile.name));
    }
    // The kinds are held through the agent's approval requests. A role that denies nothing passes
    // even without them.
    if (!guard.kinds.empty() && !profile.caps.approvals) {
        return fail(fmt::format("{} runs tools without asking for approval, so Corvex cannot hold it to the {} role "
                                "(it {}). Pick another agent for this role.",
                                profile.name, found->name, guard.edits ? "never edits files" : "denies some tools"));
    }
    // Here names is empty, and kinds is filled only for an agent with approvals.
    return guard;
}

}  // namespace corvex::session_start
