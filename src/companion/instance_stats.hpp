// The call statistics document of the companion's channel card, and the
// list of project folders whose event streams the app follows.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "companion/instance.hpp"

namespace corvex::instance {

// At most this many folders are watched.
inline constexpr std::size_t kMaxWatched = 6;

// The statistics document: {seconds, calls, per_second, live, kinds}, kinds
// by calls (most first, ties by label), each {key, calls, failed, per_minute,
// avg_ms, max_ms}; figures rounded half away from zero. The observation time
// is the time since the first record, at least 1 s. An empty object when the
// call record is damaged.
Json stats();

// `stats` of a given record at `at` with the live document `live`.
Json stats_of(const CallRecord& record, Clock::time_point at, const std::optional<Json>& live);

// Replaces the watch list with the given folders, trimmed, without empty
// ones, repeats or folders that are not existing directories, at most six,
// in the order given. A damaged list is left as it is.
void watch(const std::vector<std::string>& folders);

// A copy of the watch list (empty when damaged).
std::vector<std::string> wanted();

namespace testing::detail {
// Forgets the watch list (`testing::reset`'s part here).
void reset_stats();
}  // namespace testing::detail

}  // namespace corvex::instance
