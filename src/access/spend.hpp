// What model use through the companion has cost: its running total turned
// into spend per day by remembering the first total seen on each day.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::access {

struct ModelSpend {
    std::string model;
    std::uint64_t requests = 0;
    double cost_usd = 0;
    double measured_cost_usd = 0;
    bool pricing_estimated = false;
};

struct SpendOut {
    bool available = false;
    double total_usd = 0;
    std::vector<ModelSpend> per_model;
};

struct DaySpend {
    std::string date;
    double usd = 0;
};

struct Costs {
    bool available = false;
    double total_usd = 0;
    std::vector<ModelSpend> per_model;
    std::vector<DaySpend> days;
    Json to_json() const;
};

using DayMap = std::map<std::string, double>;

// Ten bytes: four digits, "-", two digits, "-", two digits.
bool valid_date(std::string_view text);
// Reads the companion's answer; the error is the reader's description.
[[nodiscard]] Result<SpendOut> parse_spend(std::string_view text);
// Records today's first total, keeps the newest 60 days, and answers the
// spend of each day, oldest first.
std::vector<DaySpend> days_from(DayMap& days, const std::string& today, double total);
// The whole report for `today` (already checked). Blocking.
[[nodiscard]] Result<Costs> costs(const std::string& today);
// The report from the companion's output (the part after the run).
[[nodiscard]] Result<Costs> costs_from(std::string_view output, const std::string& today);

}  // namespace corvex::access
