/*
 * Keeps one map from session to pending brief behind a lock shared by the functions here.
 * register_session puts an entry in; with_brief takes it out for the first prompt, unless started
 * or forget dropped it earlier. When the lock gives no access, the map is left alone and a prompt
 * passes through unchanged.
 */
#include "orchestrator/worker_guide.hpp"

#include <map>

#include "agents/catalog.hpp"
#include "base/poison_lock.hpp"
#include "orchestrator/brief.hpp"

namespace corvex::worker_guide {
namespace {

struct Pending {
    std::string agent;
    std::optional<std::string> team_rules;
};

Poisonable<std::map<std::string, Pending>>& pending() {
    static auto* p = new Poisonable<std::map<std::string, Pending>>;  // used by prompt threads until exit
    return *p;
}

}  // namespace

void register_session(const std::string& session, std::string agent, std::optional<std::string> team_rules) {
    if (auto held = pending().lock())
        (**held)[session] = Pending{.agent = std::move(agent), .team_rules = std::move(team_rules)};
}

void started(const std::string& session, bool resumed) {
    if (resumed) forget(session);
}

void forget(const std::string& session) {
    if (auto held = pending().lock()) (**held).erase(session);
}

std::string with_brief(const std::string& session, std::string prompt) {
    Pending entry;
    {
        auto held = pending().lock();
        if (!held) return prompt;
        auto it = (**held).find(session);
        if (it == (**held).end()) return prompt;
        // Moved out before the erase, so the brief is built from a private copy after the lock is
        // released and other sessions need not wait for it.
        entry = std::move(it->second);
        (**held).erase(it);
    }
    const auto profile = agents::profile(entry.agent);
    return queen::worker_brief(profile ? profile->name : entry.agent,
                               entry.team_rules ? &*entry.team_rules : nullptr, prompt);
}

void reset_for_tests() {
    if (auto held = pending().lock()) (**held).clear();
}

}  // namespace corvex::worker_guide
