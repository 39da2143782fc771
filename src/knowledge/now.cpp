/*
 * Splits a count of seconds since 1970 into whole days and a time of day and prints both as one
 * UTC text.
 */
#include "knowledge/now.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/utc.hpp"

namespace corvex::knowledge {

std::string rfc3339_at(std::int64_t seconds) {
    if (seconds < 0) seconds = 0;
    const std::int64_t days = seconds / 86400;
    // 90061 seconds leave day 1 and a rest of 3661, printed as 1970-01-02T01:01:01Z.
    const std::int64_t rest = seconds % 86400;
    const utc::Date d = utc::civil_from_days(days);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", d.year, d.month, d.day, rest / 3600, rest % 3600 / 60,
                       rest % 60);
}

std::string now_rfc3339() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return rfc3339_at(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace corvex::knowledge
