/*
 * Remembers when each session began, under one mutex; a repeated begin overwrites the time, and
 * live skips sessions begun LIVE_FOR ago or earlier but leaves their entries until end.
 */
#include "rights/rights.hpp"

namespace corvex::rights {

void Starts::begin(const std::string& session, Clock::time_point now) {
    std::lock_guard lock(m_mutex);
    m_started.insert_or_assign(session, now);
}

std::vector<std::string> Starts::live(Clock::time_point now) const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    for (const auto& [id, began] : m_started) {
        if (now - began < LIVE_FOR) out.push_back(id);
    }
    return out;
}

void Starts::end(const std::string& session) {
    std::lock_guard lock(m_mutex);
    m_started.erase(session);
}

}  // namespace corvex::rights
