// The cloud sign-in runs' stop generation.
#pragma once

#include <atomic>
#include <cstdint>

namespace corvex::cloud_connect {

// A sign-in run whose generation is at most this value stops at its next look.
// It only ever grows.
extern std::atomic<std::uint64_t> STOPPED;

// Raises STOPPED to `run` when it is lower, as one atomic maximum; never lowers it.
void raise_stop(std::uint64_t run);

}  // namespace corvex::cloud_connect
