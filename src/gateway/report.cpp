/*
 * Assembles a usage report from several companion documents and keeps the latest one for reuse.
 * `report` is the entry: it answers from the slot when it can, otherwise build_report gathers the
 * sources and report_doc shapes them into one object. A source that could not be read becomes null
 * in its place, so one failure does not lose the rest. One mutex guards the slot and another lets
 * a single build run at a time.
 */
#include "gateway/report.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "companion/instance.hpp"
#include "gateway/health.hpp"
#include "gateway/intel.hpp"

namespace corvex::evidence {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kReuseFor{60};

// The cache slot and the build lock.
struct Slot {
    // Taken after the build, so the reuse time counts from when the report was finished.
    instance::Clock::time_point at;
    // Part of the match, and there is one slot: asking for 7, 30 and then 7 days builds three
    // times.
    std::uint32_t days = 0;
    Json doc;
};
// Held only for short reads and writes of the slot, never during a build, so cached answers stay
// quick. Where both locks are held, g_run is taken first; keep that order to avoid a deadlock.
std::mutex g_slot_lock;
std::optional<Slot> g_slot;  // guarded by g_slot_lock
std::mutex g_run;            // held for one whole build

// Takes and returns null pointers, so nested lookups need no checks between them. The result
// points into `doc` and is valid only as long as it is.
const Json* report_member(const Json* doc, const char* name) {
    if (!doc || !doc->is_object()) return nullptr;
    auto it = doc->find(name);
    return it == doc->end() ? nullptr : &*it;
}

// A whole number that is not negative, else null.
Json count(const Json* v) {
    // Two tests are needed because the JSON library stores signed and unsigned integers as
    // different types: a signed 5 is converted, while -1 and 5.0 give null.
    if (v && v->is_number_unsigned()) return *v;
    if (v && v->is_number_integer() && v->get<std::int64_t>() >= 0) return v->get<std::uint64_t>();
    return nullptr;
}

// Any number as a floating-point number, else null.
Json real(const Json* v) {
    if (v && v->is_number()) return v->get<double>();
    return nullptr;
}

// Without a summary object the whole block is null; with one, each unusable member is null by
// itself. That keeps "unknown" apart from a real zero.
Json totals_of(const std::optional<Json>& gain) {
    const Json* summary = report_member(gain ? &*gain : nullptr, "summary");
    if (!summary || !summary->is_object()) return nullptr;
    Json t = Json::object();
    t["tokens_saved"] = count(report_member(summary, "tokens_saved"));
    t["input_tokens"] = count(report_member(summary, "input_tokens"));
    t["commands"] = count(report_member(summary, "total_commands"));
    t["rate_pct"] = real(report_member(summary, "gain_rate_pct"));
    t["avoided_usd"] = real(report_member(summary, "avoided_usd"));
    const Json* model = report_member(report_member(summary, "model"), "model_key");
    t["model"] = model && model->is_string() ? *model : Json();
    return t;
}

Json spend_of(const std::optional<Json>& spend) {
    const Json* doc = spend ? &*spend : nullptr;
    const Json* available = report_member(doc, "available");
    // Only a missing or non-boolean "available" makes the block null. With false the object is
    // still built, so the front end can tell "not available" from "not read".
    if (!available || !available->is_boolean()) return nullptr;
    std::vector<Json> rows;
    if (const Json* per_model = report_member(doc, "per_model"); per_model && per_model->is_array()) {
        for (const Json& m : *per_model) {
            Json row = Json::object();
            const Json* model = report_member(&m, "model");
            row["model"] = model && model->is_string() ? *model : Json("?");
            Json requests = count(report_member(&m, "requests"));
            // Rows use defaults instead of null. The cost in particular must be a number, because
            // the sort below reads it as a double and null would throw.
            row["requests"] = requests.is_null() ? Json(0) : requests;
            Json cost = real(report_member(&m, "cost_usd"));
            row["cost_usd"] = cost.is_null() ? Json(0.0) : cost;
            const Json* estimated = report_member(&m, "pricing_estimated");
            row["estimated"] = estimated && estimated->is_boolean() ? *estimated : Json(false);
            rows.push_back(std::move(row));
        }
    }
    // Highest cost first; the stable sort keeps rows of equal cost in the companion's order.
    std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
        return a["cost_usd"].get<double>() > b["cost_usd"].get<double>();
    });
    Json s = Json::object();
    s["available"] = *available;
    s["total_usd"] = real(report_member(doc, "total_usd"));
    s["per_model"] = Json(std::move(rows));
    return s;
}

// The named array of a document, as given; null otherwise.
Json array_of(const std::optional<Json>& doc, const char* name) {
    const Json* v = report_member(doc ? &*doc : nullptr, name);
    return v && v->is_array() ? *v : Json();
}

std::optional<Json> run_doc(const std::vector<std::string>& args, std::chrono::seconds limit) {
    auto ran = instance::cli_json(args, limit);
    if (!ran) return std::nullopt;
    return std::move(ran->doc);
}

// One kind document of the report, asked only when the capabilities list
// its verb.
std::optional<Json> kind_read(const std::optional<Json>& caps, const char* group, const char* verb, const char* kind,
                              std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> params,
                              std::chrono::seconds limit) {
    // An unread capabilities document counts as "not listed", so these parts are then left out
    // without a request.
    if (!caps || !intel::verb_via(*caps, group, verb)) return std::nullopt;
    return health::kind_doc(caps, group, verb, kind, argv, params, limit);
}

// Joins a thread on every way out of the scope that started it.
class Joined {
public:
    explicit Joined(std::thread t) : m_thread(std::move(t)) {}
    ~Joined() {
        // Destroying a std::thread that is still joinable ends the process, so this covers an
        // exception thrown before the explicit join. After that join it does nothing.
        if (m_thread.joinable()) m_thread.join();
    }
    Joined(const Joined&) = delete;
    Joined& operator=(const Joined&) = delete;
    void join() { m_thread.join(); }

private:
    std::thread m_thread;
};

}  // namespace

// Zero becomes 1 and anything above kMaxDays becomes kMaxDays.
std::uint32_t clamp_days(std::uint32_t days) { return std::clamp<std::uint32_t>(days, 1, kMaxDays); }

Json report_doc(std::uint64_t at_ms, std::uint32_t days, const Sources& s) {
    Json doc = Json::object();
    doc["at"] = at_ms;
    doc["days"] = days;
    doc["totals"] = totals_of(s.gain);
    doc["spend"] = spend_of(s.spend);
    doc["daily"] = array_of(s.daily, "days");
    doc["projects"] = array_of(s.projects, "projects");
    doc["spend_projects"] = array_of(s.spend_projects, "projects");
    doc["agents"] = nullptr;
    doc["capabilities"] = s.capabilities;
    return doc;
}

// Reads the gain document on a second thread while this one reads the others in turn, so its wait
// of up to 45 s overlaps theirs.
Json build_report(std::uint32_t days) {
    Sources s;
    const auto caps = health::caps();
    s.capabilities = caps.has_value();

    // Declared before gain_thread so that it is destroyed after it: on an early exit the thread is
    // joined while the variable it writes still exists.
    std::optional<Json> gain;
    Joined gain_thread(std::thread([&gain] {
        try {
            // An exception leaving a thread function would end the process, so it becomes an
            // absent document instead.
            gain = run_doc({"gain", "--json"}, 45s);
        } catch (...) {
            gain.reset();
        }
    }));
    s.spend = run_doc({"spend", "--json"}, 30s);
    const std::string n = std::to_string(days);
    s.daily = kind_read(caps, "gain", "daily", "gain.daily", {"gain", "--daily", "--json", "--days", n},
                        {{"days", n}}, 45s);
    s.projects = kind_read(caps, "gain", "by-project", "gain.projects", {"gain", "--by-project", "--json"}, {}, 45s);
    s.spend_projects =
        kind_read(caps, "spend", "by-project", "spend.projects", {"spend", "--json", "--by-project"}, {}, 30s);
    // Must come before `gain` is read: the join is the only synchronisation between the two
    // threads.
    gain_thread.join();
    s.gain = std::move(gain);
    return report_doc(now_ms(), days, s);
}

// The days are clamped before the slot is compared, so 0 and 1 share an entry. `force` skips only
// this first look at the slot.
Json report(std::uint32_t days, bool force) {
    days = clamp_days(days);
    if (!force) {
        std::lock_guard lock(g_slot_lock);
        if (g_slot && g_slot->days == days && instance::now() - g_slot->at < kReuseFor) return g_slot->doc;
    }
    // Noted before waiting for g_run, to recognise a build that ended during the wait. If a call
    // starts at second 10 and another build of the same days ends at second 12, that result is
    // returned, even to a forced call. One from second 9 is not.
    const auto started = instance::now();
    std::lock_guard run(g_run);
    {
        // A build of the same count that finished while this one waited.
        std::lock_guard lock(g_slot_lock);
        if (g_slot && g_slot->days == days && g_slot->at >= started) return g_slot->doc;
    }
    Json doc = build_report(days);
    // The slot is locked only now that the build is over; an exception during the build leaves the
    // previous entry in place.
    std::lock_guard lock(g_slot_lock);
    g_slot = Slot{.at = instance::now(), .days = days, .doc = doc};
    return doc;
}

namespace testing {
void reset_report() {
    std::lock_guard lock(g_slot_lock);
    g_slot.reset();
}
}  // namespace testing

std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 would give a negative count, which the unsigned cast would turn into
    // a huge time.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace corvex::evidence
