// The registry of sessions being started on this computer.
//
// A session counts as being started from `begin` until `end`, for at most
// 120 s; code that decides whether a worktree's holder is still alive treats
// such a session as running here, so a holder written by a start that has not
// finished is not taken for a dead one. One mutex guards the registry, held
// for one operation at a time and never across a call out.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvex::app {
struct AppState;
}

namespace corvex::rights {

class Starts {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds LIVE_FOR{120};

    // Registers `session` as being started now (a second begin restarts its 120 s).
    void begin(const std::string& session, Clock::time_point now = Clock::now());
    // Drops every start 120 s old or older, then answers the ids of the rest.
    std::vector<std::string> live(Clock::time_point now = Clock::now());
    // Removes `session`; an id that is not listed changes nothing.
    void end(const std::string& session);

private:
    std::mutex m_mutex;
    std::map<std::string, Clock::time_point> m_started;
};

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
