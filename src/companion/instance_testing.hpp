// Hooks for tests of the companion client: an injected clock for its time
// rules and a way to forget its process-wide state between tests that share
// one process. Not used by the application.
#pragma once

#include <functional>

#include "companion/instance.hpp"

namespace corvex::instance::testing {

// Replaces the clock of `instance::now`; an empty function restores the
// steady clock.
void set_clock(std::function<Clock::time_point()> clock);

// Forgets every process-wide cache and record of the companion client: the
// executable, the print-socket knowledge, the channel and its start stamp,
// the hold and its file, the call record, the watch list, the live streams
// and the bus messages cache. The own-daemon
// folder, being set once, stays.
void reset();

namespace detail {
void reset_runner();
void reset_find();
void reset_channel();
void reset_stats();
}  // namespace detail

}  // namespace corvex::instance::testing
