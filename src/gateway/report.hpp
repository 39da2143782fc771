// The savings and spend report: for the last 1 to 366 days, what the
// companion saved and what model use cost, by day, project and model, as the
// companion reports it. A figure the companion does not give is null; the
// report itself never fails.
//
// One build at a time in the process; a finished report is reused for 60 s
// for the same day count, and a caller that waited for another build of the
// same day count takes that one. The cache's lock is never held while the
// companion runs.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace corvex::evidence {

inline constexpr std::uint32_t kDefaultDays = 14;
inline constexpr std::uint32_t kMaxDays = 366;

// 0 becomes 1, anything above 366 becomes 366.
std::uint32_t clamp_days(std::uint32_t days);

// The companion's documents one build read; none where a run gave nothing.
struct Sources {
    std::optional<Json> gain;            // "gain --json"
    std::optional<Json> spend;           // "spend --json"
    std::optional<Json> daily;           // kind "gain.daily"
    std::optional<Json> projects;        // kind "gain.projects"
    std::optional<Json> spend_projects;  // kind "spend.projects"
    bool capabilities = false;
};

// The report document {at, days, totals, spend, daily, projects,
// spend_projects, agents, capabilities} of what was read.
Json report_doc(std::uint64_t at_ms, std::uint32_t days, const Sources& sources);

// One build for `days` (already clamped): the capabilities, "gain --json"
// (45 s) on a thread of its own beside "spend --json" (30 s), then the three
// kind documents the capabilities list. Throws only when the gain thread
// cannot be started.
Json build_report(std::uint32_t days);

// The report for `days` (clamped), from the cache when one younger than 60 s
// was built for the same count (unless `force`), else built. Throws only when
// a build's thread cannot be started; nothing is cached then.
Json report(std::uint32_t days, bool force);

// Milliseconds since the Unix epoch (0 before it), the time stamp of documents.
std::uint64_t now_ms();

namespace testing {
// Empties the cache.
void reset_report();
}  // namespace testing

}  // namespace corvex::evidence
