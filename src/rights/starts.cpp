/*
 * Ends a session's start exactly when its guard is destroyed or assigned over, through release.
 */
#include "rights/starts.hpp"

#include <utility>

#include "app_state/app_state.hpp"

namespace corvex::rights {

StartEnd::StartEnd(std::string session, std::shared_ptr<app::AppState> state)
    : m_session(std::move(session)), m_state(std::move(state)) {}

StartEnd::~StartEnd() { release(); }

StartEnd& StartEnd::operator=(StartEnd&& other) noexcept {
    // Self-assignment must not end the start. Otherwise the session held so far is ended before
    // its name is overwritten.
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
