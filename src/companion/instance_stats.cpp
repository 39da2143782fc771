/*
 * Turns the call record into the statistics document and keeps the list of watched folders, two
 * jobs that share no state. stats gathers the record, the current time and the live document and
 * hands them to stats_of, which works from its arguments alone, so equal input gives an equal
 * document. The folder list sits in one lockable slot that watch replaces as a whole and wanted
 * copies out, so callers hold no reference into it.
 */
#include "companion/instance_stats.hpp"

#include <algorithm>
#include <cmath>

#include "base/poison_lock.hpp"
#include "base/utf8.hpp"
#include "companion/events.hpp"

namespace corvex::instance {

namespace {

Poisonable<std::vector<std::string>>& wanted_slot() {
    static Poisonable<std::vector<std::string>> slot;
    return slot;
}

// Halves away from zero, as std::round does.
double round_to(double value, double scale) { return std::round(value * scale) / scale; }

double ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

Json stats_of(const CallRecord& record, Clock::time_point at, const std::optional<Json>& live_doc) {
    double observed = 1.0;
    // The floor of one second keeps the divisions below away from zero and stops a young record
    // from inflating its rates: 3 calls within 0.2 s count as 3 per second, not 15.
    if (record.first) observed = std::max(1.0, std::chrono::duration<double>(at - *record.first).count());

    std::vector<std::pair<const std::string*, const CallEntry*>> rows;
    std::uint64_t total = 0;
    for (const auto& [label, entry] : record.labels) {
        rows.emplace_back(&label, &entry);
        total += entry.calls;
    }
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        if (a.second->calls != b.second->calls) return a.second->calls > b.second->calls;
        return *a.first < *b.first;
    });

    Json kinds = Json::array();
    for (const auto& [label, entry] : rows) {
        Json k = Json::object();
        k["key"] = *label;
        k["calls"] = entry->calls;
        k["failed"] = entry->failed;
        // 5 calls in 90 s are 3.333 a minute, stored as 3.33.
        k["per_minute"] = round_to(static_cast<double>(entry->calls) / observed * 60.0, 100.0);
        const double divisor = entry->calls == 0 ? 1.0 : static_cast<double>(entry->calls);
        k["avg_ms"] = round_to(ms(entry->total) / divisor, 10.0);
        k["max_ms"] = round_to(ms(entry->longest), 10.0);
        kinds.push_back(std::move(k));
    }

    Json doc = Json::object();
    doc["seconds"] = std::round(observed);
    doc["calls"] = total;
    doc["per_second"] = round_to(static_cast<double>(total) / observed, 1000.0);
    doc["live"] = live_doc ? *live_doc : Json(nullptr);
    doc["kinds"] = std::move(kinds);
    return doc;
}

Json stats() {
    auto record = calls();
    if (!record) return Json::object();
    return stats_of(*record, now(), live());
}

void watch(const std::vector<std::string>& folders) {
    std::vector<std::string> taken;
    for (const auto& given : folders) {
        if (taken.size() >= kMaxWatched) break;
        std::string folder(utf8::trim(given));
        if (folder.empty()) continue;
        // Compared as text after trimming, so "/a" and "/a/" count as two folders.
        if (std::find(taken.begin(), taken.end(), folder) != taken.end()) continue;
        std::error_code ec;
        if (!std::filesystem::is_directory(folder, ec)) continue;
        taken.push_back(std::move(folder));
    }
    // The new list is complete before the lock is taken, so the directory checks above do not hold
    // up wanted.
    if (auto held = wanted_slot().lock()) **held = std::move(taken);
}

std::vector<std::string> wanted() {
    auto held = wanted_slot().lock();
    if (!held) return {};
    return **held;
}

namespace testing::detail {
void reset_stats() {
    if (auto held = wanted_slot().lock()) held->operator*().clear();
}
}  // namespace testing::detail

}  // namespace corvex::instance
