// The current time as the knowledge views and the team stop write it.
#pragma once

#include <cstdint>
#include <string>

namespace corvex::knowledge {

// "YYYY-MM-DDTHH:MM:SSZ" in UTC, whole seconds; a clock before 1970 gives
// the first second of 1970.
std::string now_rfc3339();

// The same text for `seconds` since 1970 (negative ones clamp to 0).
std::string rfc3339_at(std::int64_t seconds);

}  // namespace corvex::knowledge
