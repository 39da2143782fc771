// Hooks for tests of the companion's capabilities, context and health
// operations: an injected clock for their caches and a way to empty them. Not
// used by the application.
#pragma once

#include <chrono>
#include <functional>

namespace corvex::gateway::testing {

using Clock = std::chrono::steady_clock;

// Replaces the clock of the capabilities, kinds and health caches
// (`gateway::now`); an empty function restores the steady clock.
void set_clock(std::function<Clock::time_point()> clock);

// Empties both caches and the remembered health document.
void reset();

// Empties the remembered health document alone.
void reset_health();

}  // namespace corvex::gateway::testing
