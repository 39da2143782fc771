// The clock of the gateway's caches (capabilities, command-line kinds, the
// health document): the steady clock, unless a test replaced it
// (gateway/testing.hpp).
#pragma once

#include <chrono>

namespace corvex::gateway {

std::chrono::steady_clock::time_point now();

}  // namespace corvex::gateway
