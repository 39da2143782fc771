// The sign-in's limits, shared by its two source files (tests shorten them).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace corvex::cloud_connect::limits {

extern std::atomic<std::int64_t> deadline, quiet, drain, instance_key;

// The set value, or `normal` when none is set.
std::chrono::nanoseconds of(const std::atomic<std::int64_t>& set, std::chrono::nanoseconds normal);

}  // namespace corvex::cloud_connect::limits
