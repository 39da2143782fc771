/*
 * Keeps the ids of running companion actions in one process-wide list, with each function holding
 * the same mutex for its whole body.
 */
#include "share_runs.hpp"

#include <algorithm>
#include <mutex>

namespace corvex::share_runs {

namespace {

std::mutex g_mutex;
// Returns a bare reference, so callers must already hold `g_mutex`.
std::vector<std::string>& runs() {
    static std::vector<std::string> list;
    return list;
}

}  // namespace

void add(const std::string& id) {
    std::lock_guard lock(g_mutex);
    auto& list = runs();
    if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

void ended(const std::string& id) {
    std::lock_guard lock(g_mutex);
    std::erase(runs(), id);
}

bool listed(const std::string& id) {
    std::lock_guard lock(g_mutex);
    const auto& list = runs();
    return std::find(list.begin(), list.end(), id) != list.end();
}

std::vector<std::string> take_all() {
    std::lock_guard lock(g_mutex);
    // Read and emptied under one lock: an id added later stays for the next call.
    return std::exchange(runs(), {});
}

}  // namespace corvex::share_runs
