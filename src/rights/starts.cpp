#include "rights/starts.hpp"

#include <utility>

#include "app_state/app_state.hpp"

namespace corvex::rights {

void Starts::begin(const std::string& session, Clock::time_point now) {
    std::lock_guard lock(m_mutex);
    m_started.insert_or_assign(session, now);
}

std::vector<std::string> Starts::live(Clock::time_point now) {
    std::lock_guard lock(m_mutex);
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

StartEnd::StartEnd(std::string session, std::shared_ptr<app::AppState> state)
    : m_session(std::move(session)), m_state(std::move(state)) {}

StartEnd::~StartEnd() { release(); }

StartEnd& StartEnd::operator=(StartEnd&& other) noexcept {
    if (this != &other) {
        release();
        m_session = std::move(other.m_session);
        m_state = std::move(other.m_state);
    }
    return *this;
}

void StartEnd::release() {
    // A moved-from guard holds no state and ends nothing.
    if (m_state) m_state->starts.end(m_session);
    m_state.reset();
}

}  // namespace corvex::rights
