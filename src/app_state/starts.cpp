/*
 * Keeps a mutex-guarded map from session id to start time, in which expired entries are dropped
 * only when `live` is asked.
 */
#include "app_state/starts.hpp"

namespace corvex::app_state {

void Starts::begin(const std::string& session, Clock::time_point now) {
    std::lock_guard lock(m_mutex);
    m_started.insert_or_assign(session, now);
}

std::vector<std::string> Starts::live(Clock::time_point now) {
    std::lock_guard lock(m_mutex);
    // The bound is inclusive: a start exactly 120 s old goes, one of 119 s stays.
    std::erase_if(m_started, [now](const auto& entry) { return now - entry.second >= LIVE_FOR; });
    std::vector<std::string> out;
    out.reserve(m_started.size());
    for (const auto& [id, began] : m_started) out.push_back(id);
    return out;
}

void Starts::end(const std::string& session) {
    std::lock_guard lock(m_mutex);
    m_started.erase(session);
}

}  // namespace corvex::app_state
