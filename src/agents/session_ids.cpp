/*
 * Checks the form of incoming ids and keeps one process-wide list of terminal ids. The functions
 * that touch the list take its lock first and return quietly when the lock gives no access.
 */
#include "agents/session_ids.hpp"

#include <algorithm>
#include <vector>

#include "base/poison_lock.hpp"

namespace corvex::agents {

namespace {

Poisonable<std::vector<std::string>>& share_runs() {
    static Poisonable<std::vector<std::string>> runs;
    return runs;
}

bool hex_or_dash(char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool base32_lower(char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }

}  // namespace

bool valid_session_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    return std::all_of(id.begin(), id.end(), hex_or_dash);
}

bool valid_consent_id(std::string_view id) {
    // The length is tested first, which keeps `begin() + 4` below in range: 4 prefix characters
    // plus 16 checked ones make 20.
    if (id.size() != 20 || !id.starts_with("cns_")) return false;
    return std::all_of(id.begin() + 4, id.end(), base32_lower);
}

void share_run_started(const std::string& id) {
    auto held = share_runs().lock();
    if (!held) return;
    auto& list = **held;
    if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

void share_run_ended(const std::string& id) {
    auto held = share_runs().lock();
    if (!held) return;
    std::erase(**held, id);
}

void stop_share_runs(const std::function<void(const std::string&)>& kill_terminal) {
    std::vector<std::string> ids;
    {
        auto held = share_runs().lock();
        if (!held) return;
        // The swap empties the shared list while locked; `kill_terminal` runs after the scope
        // ends, so it may itself lead to share_run_ended.
        ids.swap(**held);
    }
    if (!kill_terminal) return;
    for (const auto& id : ids) kill_terminal(id);
}

}  // namespace corvex::agents
