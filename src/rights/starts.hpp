// The sessions being started on this computer (`Starts`, the application
// state's registry, app_state/starts) and the guard that ends a start.
#pragma once

#include <memory>
#include <string>

#include "app_state/starts.hpp"

namespace corvex::app {
struct AppState;
}

namespace corvex::rights {

using app_state::Starts;

// Keeps a session listed as being started until the guard is dropped, on
// whatever path its holder ends; then takes it off the state's list. Holds
// its own reference to the state.
class StartEnd {
public:
    StartEnd(std::string session, std::shared_ptr<app::AppState> state);
    ~StartEnd();
    StartEnd(StartEnd&& other) noexcept = default;
    StartEnd& operator=(StartEnd&& other) noexcept;
    StartEnd(const StartEnd&) = delete;
    StartEnd& operator=(const StartEnd&) = delete;

private:
    void release();

    std::string m_session;
    std::shared_ptr<app::AppState> m_state;
};

}  // namespace corvex::rights
