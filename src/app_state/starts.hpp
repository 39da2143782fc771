// The registry of sessions being started on this computer, which the
// application state holds (the rights call it `rights::Starts`).
//
// A session counts as being started from `begin` until `end`, for at most
// 120 s; code that decides whether a worktree's holder is still alive treats
// such a session as running here, so a holder written by a start that has not
// finished is not taken for a dead one. One mutex guards the registry, held
// for one operation at a time and never across a call out.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace corvex::app_state {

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

}  // namespace corvex::app_state
