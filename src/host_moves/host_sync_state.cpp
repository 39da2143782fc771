// The shared state of host sync and the clock every part of it reads.
#include <functional>
#include <mutex>
#include <utility>

#include "host_moves/host_sync.hpp"

namespace corvex::host_sync {

namespace {

// The watcher thread may still read these while the process exits: they
// live for the whole process, never destroyed.
struct ClockState {
    std::mutex mutex;
    std::function<Time()> clock;  // guarded by mutex; empty: the steady clock
};

ClockState& clock_state() {
    static auto* state = new ClockState;
    return *state;
}

}  // namespace

Time now() {
    std::function<Time()> clock;
    {
        auto& c = clock_state();
        std::lock_guard lock(c.mutex);
        clock = c.clock;
    }
    return clock ? clock() : Clock::now();
}

Poisonable<Shared>& shared() {
    static auto* state = new Poisonable<Shared>;
    return *state;
}

namespace testing {
void set_clock(std::function<Time()> clock) {
    auto& c = clock_state();
    std::lock_guard lock(c.mutex);
    c.clock = std::move(clock);
}
}  // namespace testing

}  // namespace corvex::host_sync
