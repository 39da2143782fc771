/*
 * Turns the companion's JSON spend report into Costs and derives daily spending from running
 * totals kept in spend-days.json. costs runs the command and passes its output to costs_from,
 * which parses it, sorts the models and then, under the shared store lock, reads the day file,
 * adds today and writes it back. The file holds the total first seen on each day, not the day's
 * spending, so an amount appears only as the difference from the next entry or the current total.
 */
#include "access/spend.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "access/runner.hpp"
#include "access/store.hpp"
#include "base/json_parse.hpp"
#include "base/state_file.hpp"
#include "base/text.hpp"

namespace corvex::access {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Counts stored entries, not calendar days: days on which nothing was recorded take no place.
constexpr std::size_t kKeptDays = 60;

// Integers are accepted and converted; `key` serves only the error message.
Result<double> spend_number(const Json& v, std::string_view key) {
    if (!v.is_number()) return fail("invalid type for `" + std::string(key) + "`: expected a number");
    return v.get<double>();
}

// Only `model` is required. Other absent fields keep their defaults, but a present field of the
// wrong type, null included, fails the record and with it the whole report.
Result<ModelSpend> spend_model(const Json& v) {
    if (!v.is_object()) return fail("invalid type: expected a model record");
    ModelSpend m;
    auto model = v.find("model");
    if (model == v.end()) return fail("missing field `model`");
    if (!model->is_string()) return fail("invalid type for `model`: expected a string");
    m.model = model->get<std::string>();
    if (auto it = v.find("requests"); it != v.end()) {
        // The JSON library may hold a non-negative integer as signed or unsigned, so both forms
        // pass; -1 and 1.0 do not.
        if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0))
            return fail("invalid type for `requests`: expected an unsigned integer");
        m.requests = it->get<std::uint64_t>();
    }
    if (auto it = v.find("cost_usd"); it != v.end()) {
        TRY(m.cost_usd, spend_number(*it, "cost_usd"));
    }
    if (auto it = v.find("measured_cost_usd"); it != v.end()) {
        TRY(m.measured_cost_usd, spend_number(*it, "measured_cost_usd"));
    }
    if (auto it = v.find("pricing_estimated"); it != v.end()) {
        if (!it->is_boolean()) return fail("invalid type for `pricing_estimated`: expected a boolean");
        m.pricing_estimated = it->get<bool>();
    }
    return m;
}

// The day file as a map; none for a file that is not such an object.
std::optional<DayMap> spend_days_of(const Json& doc) {
    if (!doc.is_object()) return std::nullopt;
    DayMap out;
    for (const auto& [date, total] : doc.items()) {
        // One value that is not a number rejects the whole file, and spend_read_days then moves it
        // aside.
        if (!total.is_number()) return std::nullopt;
        out[date] = total.get<double>();
    }
    return out;
}

DayMap spend_read_days(const fs::path& path) {
    auto read = state_file::read_file(path, 1u << 20);
    if (!read) {
        // An oversized file, above 1 MiB, is moved aside so that the later write does not replace
        // it.
        if (read.error().why == state_file::Unread::Why::TooLarge) (void)state_file::move_aside(path);
        return {};
    }
    // The read worked but there is no file yet, so the history starts empty.
    if (!*read) return {};
    auto doc = parse_json(**read);
    std::optional<DayMap> days = doc ? spend_days_of(*doc) : std::nullopt;
    if (!days) {
        // Never overwritten: what it held is kept beside it.
        (void)state_file::move_aside(path);
        return {};
    }
    return std::move(*days);
}

}  // namespace

Json Costs::to_json() const {
    Json out = Json::object();
    out["available"] = available;
    out["total_usd"] = total_usd;
    Json models = Json::array();
    for (const auto& m : per_model) {
        Json row = Json::object();
        row["model"] = m.model;
        row["requests"] = m.requests;
        row["cost_usd"] = m.cost_usd;
        row["measured_cost_usd"] = m.measured_cost_usd;
        row["pricing_estimated"] = m.pricing_estimated;
        models.push_back(std::move(row));
    }
    out["per_model"] = std::move(models);
    Json list = Json::array();
    for (const auto& d : days) {
        Json row = Json::object();
        row["date"] = d.date;
        row["usd"] = d.usd;
        list.push_back(std::move(row));
    }
    out["days"] = std::move(list);
    return out;
}

// Checks the shape only: ten characters, hyphens at index 4 and 7, digits elsewhere. Month and day
// ranges are not looked at.
bool valid_date(std::string_view text) {
    if (text.size() != 10) return false;
    for (std::size_t i = 0; i < 10; ++i) {
        if (i == 4 || i == 7) {
            if (text[i] != '-') return false;
        } else if (!text::is_ascii_digit(text[i])) {
            return false;
        }
    }
    return true;
}

Result<SpendOut> parse_spend(std::string_view text) {
    std::string repeated;
    JsonParseOptions options;
    // Keeps the first repeated key; the report is refused after parsing, since it would be unclear
    // which of the two values counts.
    options.on_repeated_key = [&](std::string_view, std::string_view key) {
        if (repeated.empty()) repeated = std::string(key);
    };
    TRY(Json doc, parse_json(text, options));
    if (!repeated.empty()) return fail("duplicate field `" + repeated + "`");
    if (!doc.is_object()) return fail("invalid type: expected a spend report");
    SpendOut out;
    if (auto it = doc.find("available"); it != doc.end()) {
        if (!it->is_boolean()) return fail("invalid type for `available`: expected a boolean");
        out.available = it->get<bool>();
    }
    if (auto it = doc.find("total_usd"); it != doc.end()) {
        TRY(out.total_usd, spend_number(*it, "total_usd"));
    }
    if (auto it = doc.find("per_model"); it != doc.end()) {
        if (!it->is_array()) return fail("invalid type for `per_model`: expected a sequence");
        for (const auto& e : *it) {
            TRY(ModelSpend m, spend_model(e));
            out.per_model.push_back(std::move(m));
        }
    }
    return out;
}

// With stored totals 10 and 14, a new day at total 20 is stored as 20 and the days come out as 4,
// 6 and 0. A later call that day with 23 gives 4, 6 and 3. `days` is changed in place: today is
// added and the entries at the front are dropped beyond the limit.
std::vector<DaySpend> days_from(DayMap& days, const std::string& today, double total) {
    // Does nothing when today is already present; overwriting it would bring today's spending back
    // to 0 on every call.
    days.try_emplace(today, total);
    while (days.size() > kKeptDays) days.erase(days.begin());
    std::vector<DaySpend> out;
    for (auto it = days.begin(); it != days.end(); ++it) {
        auto next_it = std::next(it);
        const double next = next_it == days.end() ? total : next_it->second;
        // A total lower than the one before means the counter began again, so the new total counts
        // in full: 20 followed by 5 gives 5, not -15.
        out.push_back({it->first, next >= it->second ? next - it->second : next});
    }
    return out;
}

Result<Costs> costs_from(std::string_view output, const std::string& today) {
    TRY(SpendOut spend, parse_spend(output));
    Costs out;
    out.available = spend.available;
    out.total_usd = spend.total_usd;
    out.per_model = std::move(spend.per_model);
    // A plain comparison is not a valid sort order if a cost is NaN; strong_order ranks such
    // values too. Models with equal cost keep the report's order.
    std::stable_sort(out.per_model.begin(), out.per_model.end(), [](const ModelSpend& a, const ModelSpend& b) {
        // The total order of numbers, larger first.
        return std::strong_order(a.cost_usd, b.cost_usd) > 0;
    });
    // An unavailable report leaves the day file untouched, so its total cannot enter the history.
    if (!out.available) return out;
    // Held until the function returns, so that reading, changing and writing the day file is one
    // step for everyone who takes this lock.
    auto held = lock().lock();
    if (!held) return fail(std::string(kPoisoned));
    const auto dir = data_dir();
    if (!dir) {
        // Without a data folder there is no history: today is the only entry and its spending is
        // 0.
        DayMap empty;
        out.days = days_from(empty, today, out.total_usd);
        return out;
    }
    const fs::path path = *dir / "spend-days.json";
    DayMap days = spend_read_days(path);
    out.days = days_from(days, today, out.total_usd);
    // Built after days_from, so the file receives today's entry and the trimmed history. The
    // outcome of the write is ignored, and the computed days are returned either way.
    Json doc = Json::object();
    for (const auto& [date, total] : days) doc[date] = total;
    (void)state_file::write_atomic(path, doc.dump());
    return out;
}

Result<Costs> costs(const std::string& today) {
    auto output = line_within("cor-vex spend --json", 15s);
    // A failing exit code and running past the 15 s limit both end in this one message.
    if (!output) return fail("Corvex on this host did not answer.");
    return costs_from(*output, today);
}

}  // namespace corvex::access
