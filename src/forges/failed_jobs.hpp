// The failed jobs of each open request's failed or cancelled head pipeline:
// at most five, with a short masked tail of each log's error lines, kept in
// a process-wide cache so a finished pipeline is read from the forge once.
//
// The cache lock is held for one lookup, removal or insertion, never while a
// forge command runs. Everything else blocks on the forge: call it from the
// task pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "forges/pipelines.hpp"
#include "hostfs/hostfs.hpp"

namespace corvex::pipeline_jobs {

// Runs one forge argument list at the poll's place, folder and origin.
using Runner = std::function<Result<hostfs::Ran>(const pipelines::Words&)>;

inline constexpr std::size_t kJobsKept = 5;
inline constexpr std::size_t kLogLines = 15;
inline constexpr std::size_t kLogLineChars = 300;
inline constexpr std::size_t kLogBytes = 2048;
inline constexpr std::size_t kCacheMax = 256;
inline constexpr std::chrono::seconds kRightsRetry{600};

// A short text of the forge's JSON: a string without control characters
// (U+0000-001F, U+007F-009F), cut to 200 characters, trimmed; anything else
// empty.
std::string s(const Json& value);

// The kept tail of a job's log: lines as a terminal would show them (the
// last carriage-return version, escape sequences and controls dropped),
// only those naming an error, failure or denial, the last 15, each masked
// and cut to 300 characters, the oldest dropped until 2048 bytes remain.
std::string log_of(std::string_view output);

// Fills `failed_jobs` or `jobs_error` on the head pipeline of each request
// whose pipeline is "failed" or "canceled"; any other status drops its
// cached entry. Failures end up as text on the pipeline or the job.
void attach(const hostfs::At& place, const std::filesystem::path& folder, const pipelines::Origin& origin,
            std::vector<pipelines::Mr>& requests, const Runner& run);

namespace testing {
using Clock = std::function<std::chrono::steady_clock::time_point()>;
// The monotonic clock of the cache's expiry (none: the real one).
void set_clock(Clock clock);
void forget_cache();
std::size_t cache_size();
}  // namespace testing

}  // namespace corvex::pipeline_jobs
