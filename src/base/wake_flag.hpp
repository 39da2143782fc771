// A flag one thread raises to cut another thread's sleep short. The sleeper
// waits on it instead of waking every few hundred milliseconds to look, so a
// thread that sleeps for seconds or minutes costs nothing meanwhile. One
// that a detached thread sleeps on must never be destroyed (allocate it for
// the program's life): destroying a condition variable with a waiter blocks
// the program's exit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace corvex {

class WakeFlag {
public:
    void raise() {
        {
            std::lock_guard lock(m_mutex);
            m_raised = true;
        }
        m_cv.notify_all();
    }

    // True when raised since the last take or sleep; lowers it.
    bool take() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_raised, false);
    }

    bool raised() {
        std::lock_guard lock(m_mutex);
        return m_raised;
    }

    // Sleeps until raised or `how_long` has passed; true (and lowered) when raised.
    bool sleep_for(std::chrono::nanoseconds how_long) {
        std::unique_lock lock(m_mutex);
        if (!m_cv.wait_for(lock, how_long, [this] { return m_raised; })) return false;
        m_raised = false;
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_raised = false;
};

}  // namespace corvex
