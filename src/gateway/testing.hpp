// Hooks for tests of the companion's capabilities and context operations: an
// injected clock for the two caches and a way to empty them. Not used by the
// application.
#pragma once

#include <chrono>
#include <functional>

namespace corvex::gateway::testing {

using Clock = std::chrono::steady_clock;

// Replaces the clock of the capabilities and kinds caches; an empty function
// restores the steady clock.
void set_clock(std::function<Clock::time_point()> clock);

// Empties both caches.
void reset();

}  // namespace corvex::gateway::testing
