// The shared state of host sync and the clock every part of it reads.
#include <functional>
#include <mutex>
#include <utility>

#include "host_moves/host_sync.hpp"

namespace corvex::host_sync {

namespace {

std::mutex g_clock_mutex;
std::function<Time()> g_clock;  // guarded by g_clock_mutex; empty: the steady clock

}  // namespace

Time now() {
    std::function<Time()> clock;
    {
        std::lock_guard lock(g_clock_mutex);
        clock = g_clock;
    }
    return clock ? clock() : Clock::now();
}

Poisonable<Shared>& shared() {
    static Poisonable<Shared> state;
    return state;
}

namespace testing {
void set_clock(std::function<Time()> clock) {
    std::lock_guard lock(g_clock_mutex);
    g_clock = std::move(clock);
}
}  // namespace testing

}  // namespace corvex::host_sync
