// The Orchestrator's reading of the companion's knowledge-capture line
// ("Capture gate: 12 considered, +3 captured, rejected: too short 4, dup 1").
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace corvex::queen_vault {

// {"considered", "captured", "rejected": {reason: count, ...}} from the line;
// a leading "label: " whose label has no space is dropped first; null when
// either count is missing or not a number. Rejected entries that do not read
// as "reason count" are skipped.
Json capture(std::string_view line);

}  // namespace corvex::queen_vault
