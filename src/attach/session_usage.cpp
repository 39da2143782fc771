// A session's gateway usage and the day's savings, with their short caches
// (15 s per gateway session id, 60 s for the day), and their commands. The
// caches are locked only to look up and to store; the companion is asked
// without a lock held.
#include "attach/gateway_usage.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

#include "base/utf8.hpp"
#include "command/args.hpp"
#include "command/registry.hpp"
#include "companion/instance.hpp"
#include "gateway/context.hpp"
#include "gateway/health.hpp"
#include "gateway/support.hpp"
#include "gateway/words.hpp"
#include "hostfs/hostfs.hpp"
#include "remote/transcripts.hpp"
#include "session_data/reader.hpp"

namespace corvex::gateway_usage {
namespace {

using gateway::is_text;
using gateway::member;
using namespace std::chrono_literals;

constexpr auto kStatsFor = 15s;
// Tested before a store: the map may reach 257 entries, and the next store empties it first.
constexpr std::size_t kStatsMax = 256;
constexpr std::size_t kKnownMax = 8;
constexpr auto kTodayFor = 60s;

std::mutex g_usage_clock_lock;
std::function<testing::Clock::time_point()> g_usage_clock;

// A replaced clock is called with its lock held, so it must not call set_clock, which would wait
// on the same mutex.
testing::Clock::time_point usage_now() {
    std::lock_guard guard(g_usage_clock_lock);
    return g_usage_clock ? g_usage_clock() : testing::Clock::now();
}

bool usage_fresh(testing::Clock::time_point at, std::chrono::seconds span) {
    // The cast cuts to whole seconds: for a span of 15 an age of 14.9 s counts as 14 and is fresh,
    // while 15.0 s is stale.
    return std::chrono::duration_cast<std::chrono::seconds>(usage_now() - at) < span;
}

struct StatsCache {
    std::mutex lock;
    std::map<std::string, std::pair<testing::Clock::time_point, Json>> entries;
};
// On the heap and not destroyed, so a command still running at exit can use the map and its mutex.
StatsCache& stats_cache() {
    static auto* cache = new StatsCache();
    return *cache;
}

struct TodayCache {
    std::mutex lock;
    std::optional<std::pair<testing::Clock::time_point, Today>> entry;
};
TodayCache& today_cache() {
    static auto* cache = new TodayCache();
    return *cache;
}

// A non-negative integer, else none.
std::optional<std::uint64_t> usage_count(const Json* v) {
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    // A number stored in signed form is accepted from 0 up; -1, 3.0 and "3" give none.
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::nullopt;
}

// Follows the keys inwards and answers null at the first one not found. The pointer leads into
// doc, so doc must outlive it.
const Json* usage_at(const Json& doc, std::initializer_list<const char*> path) {
    const Json* at = &doc;
    for (const char* key : path) {
        at = member(*at, key);
        if (!at) return nullptr;
    }
    return at;
}

// Needs both the state "ok" and the document's kind; usage relies on this check before it reads
// answer["doc"].
bool usage_stats_doc(const Json& answer) {
    const Json* doc = member(answer, "doc");
    return is_text(member(answer, "state"), "ok") && doc && is_text(member(*doc, "kind"), "session.stats");
}

std::optional<std::string> usage_why(const Json& answer) {
    const Json* why = member(answer, "why");
    return why && why->is_string() ? std::optional<std::string>(why->get<std::string>()) : std::nullopt;
}

std::string usage_text(const Json& object, const char* key) {
    return std::string(gateway::text_of(member(object, key)));
}

// The gateway's own waste list, latest first and then by count.
std::vector<Waste> usage_doc_waste(const Json& doc) {
    std::vector<Waste> out;
    // Files enter the list from 4 reads; the commands below need 3 failures.
    if (const Json* top = usage_at(doc, {"waste", "repeated_reads", "top"}); top && top->is_array())
        for (const Json& row : *top)
            if (auto reads = usage_count(member(row, "reads")); reads && static_cast<std::uint32_t>(*reads) >= 4)
                out.push_back(Waste{"reread", usage_text(row, "path"), static_cast<std::uint32_t>(*reads), ""});
    if (const Json* top = usage_at(doc, {"waste", "failing_commands", "top"}); top && top->is_array())
        for (const Json& row : *top)
            if (auto n = usage_count(member(row, "failures")); n && static_cast<std::uint32_t>(*n) >= 3)
                out.push_back(Waste{"failing", usage_text(row, "command"), static_cast<std::uint32_t>(*n),
                                    usage_text(row, "last_at")});
    // ts is compared as text. Rows with equal ts and counts 5 and 9 come out as 9, 5; a full tie
    // keeps the order above, files before commands.
    std::stable_sort(out.begin(), out.end(), [](const Waste& a, const Waste& b) {
        if (a.ts != b.ts) return a.ts > b.ts;
        return a.count > b.count;
    });
    return out;
}

bool usage_date_ok(std::string_view date) {
    return date.size() == 10 && std::all_of(date.begin(), date.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
}

// The day object of `date` in `list`, searched from the last.
const Json* usage_day(const Json* list, std::string_view date) {
    if (!list || !list->is_array()) return nullptr;
    // From the end, so of two rows with the same date the later one wins.
    for (auto it = list->rbegin(); it != list->rend(); ++it)
        if (is_text(member(*it, "date"), date)) return &*it;
    return nullptr;
}

// Asks for the daily gain document and, when that gives nothing, for the plain stats document;
// figures of the two are not mixed. ok says that a source answered, even if it holds no row for
// the date.
Today usage_compute_today(const std::string& date) {
    Today out;
    out.date = date;
    const std::optional<Json> caps = health::caps();
    if (auto gain = health::kind_doc(caps, "gain", "daily", "gain.daily", {"gain", "--daily", "--json", "--days", "2"},
                                     {{"days", "2"}}, 30s)) {
        out.ok = true;
        out.source = "gain.daily";
        if (const Json* day = usage_day(member(*gain, "days"), date)) {
            out.input = usage_count(member(*day, "input_tokens"));
            out.saved = usage_count(member(*day, "tokens_saved"));
            out.commands = usage_count(member(*day, "commands"));
            if (const Json* usd = member(*day, "saved_usd"); usd && usd->is_number())
                out.usd = fmt::format("${:.2f}", usd->get<double>());
        } else {
            // The source answered without a row for the date, so the totals are a known 0, while
            // commands and usd stay empty.
            out.input = 0;
            out.saved = 0;
        }
        return out;
    }
    if (auto stats = instance::cli_json_within({"stats", "json"}, 25s, std::nullopt)) {
        out.ok = true;
        out.source = "stats";
        if (const Json* day = usage_day(member(stats->doc, "daily"), date)) {
            const std::uint64_t input = usage_count(member(*day, "input_tokens")).value_or(0);
            const std::uint64_t output = usage_count(member(*day, "output_tokens")).value_or(0);
            out.input = input;
            // The counts are unsigned, so a larger output would wrap. 1000 in and 300 out give 700
            // saved; 300 in and 1000 out give 0.
            out.saved = input > output ? input - output : 0;
            out.commands = usage_count(member(*day, "commands"));
        } else {
            out.input = 0;
            out.saved = 0;
        }
        return out;
    }
    out.error = instance::binary() ? "Corvex gave no stats document." : "cor-vex is not on the login PATH.";
    return out;
}

}  // namespace

// Hexadecimal digits and dashes, 1 to 64 of them; narrower than the ids that valid_session_id
// accepts.
bool session_id_ok(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

std::vector<std::string> known_ids(const std::vector<std::string>& known) {
    std::vector<std::string> valid;
    for (const auto& id : known)
        if (context::session_ok(id)) valid.push_back(id);
    // Keeps the last eight: of 11 valid ids the first 3 go. Invalid ids were dropped above and
    // take up no place.
    if (valid.size() > kKnownMax) valid.erase(valid.begin(), valid.end() - static_cast<std::ptrdiff_t>(kKnownMax));
    return valid;
}

// Answers from the cache while the entry is fresh, else asks the companion. The answer is kept
// whatever its state, "unsupported" included, so the question is not repeated for 15 s. Two
// callers may find an entry stale at once and both ask; the later store then replaces the earlier.
Json stats_answer(const std::string& id) {
    StatsCache& cache = stats_cache();
    {
        std::lock_guard guard(cache.lock);
        auto it = cache.entries.find(id);
        if (it != cache.entries.end() && usage_fresh(it->second.first, kStatsFor)) return it->second.second;
    }
    Json answer = context::session_read(id, "session.stats", "session stats");
    std::lock_guard guard(cache.lock);
    if (cache.entries.size() > kStatsMax) cache.entries.clear();
    // Timed after the answer arrived, so a slow read does not shorten its life in the cache.
    cache.entries.insert_or_assign(id, std::make_pair(usage_now(), answer));
    return answer;
}

// Starts from the transcript, then lets the gateway's figures take over. The answer for key
// decides the course: "unsupported" ends at once, a stats document fills the record, and otherwise
// the figures of the known ids are added up. stats ends as "unsupported", "ok" or "none", with
// stats_why set for the first and the last.
Usage usage(const std::string& folder, const std::string& session_id, const std::string& key,
            const std::vector<std::string>& known) {
    Usage out;
    if (auto path = session_data::transcript_path(folder, session_id)) fill_from_transcript(out, *path, folder);

    const Json answer = stats_answer(key);
    if (is_text(member(answer, "state"), "unsupported")) {
        out.stats = "unsupported";
        out.stats_why = usage_why(answer);
        out.cv_ids = known_ids(known);
        return out;
    }
    if (usage_stats_doc(answer)) {
        // operator[] on a const document needs the key to be there; usage_stats_doc has just made
        // sure of it.
        const Json& doc = answer["doc"];
        out.saved = usage_count(usage_at(doc, {"tokens", "saved"}));
        out.original = usage_count(usage_at(doc, {"tokens", "input"}));
        // The gateway's list replaces the ids held so far, even when it is empty.
        out.cv_ids.clear();
        if (const Json* ids = member(doc, "cor_sessions"); ids && ids->is_array())
            for (const Json& v : *ids)
                if (v.is_string()) out.cv_ids.push_back(v.get<std::string>());
        out.waste = usage_doc_waste(doc);
        out.stats = "ok";
        return out;
    }

    out.cv_ids = known_ids(known);
    std::uint64_t saved = 0;
    std::uint64_t input = 0;
    bool any = false;
    for (const auto& id : out.cv_ids) {
        const Json a = stats_answer(id);
        if (!usage_stats_doc(a)) continue;
        auto s = usage_count(usage_at(a["doc"], {"tokens", "saved"}));
        auto i = usage_count(usage_at(a["doc"], {"tokens", "input"}));
        // An id counts with both figures or not at all, so the two sums cover the same sessions:
        // 300 of 1000, then 50 with no input, stays 300 of 1000.
        if (!s || !i) continue;
        saved += *s;
        input += *i;
        any = true;
    }
    // Tells sums that come to 0 from no usable answer.
    if (any) {
        out.saved = saved;
        out.original = input;
        out.stats = "ok";
    } else {
        out.stats = "none";
        out.stats_why = usage_why(answer);
    }
    return out;
}

Json to_json(const Today& today) {
    // A default Json is null, so an empty field keeps its key in the object.
    auto number = [](const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(); };
    auto text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(); };
    Json out = Json::object();
    out["ok"] = today.ok;
    out["error"] = text(today.error);
    out["date"] = today.date;
    out["input"] = number(today.input);
    out["saved"] = number(today.saved);
    out["commands"] = number(today.commands);
    out["usd"] = text(today.usd);
    out["source"] = text(today.source);
    return out;
}

// Remembers one date at a time; asking for another replaces it. The lock is free while the
// companion is asked, so other callers are not held up by a slow answer.
Today today(const std::string& date) {
    TodayCache& cache = today_cache();
    {
        std::lock_guard guard(cache.lock);
        if (cache.entry && cache.entry->second.date == date && usage_fresh(cache.entry->first, kTodayFor))
            return cache.entry->second;
    }
    if (!usage_date_ok(date)) {
        Today bad;
        bad.date = utf8::shortened(date);
        bad.error = "bad date";
        return bad;
    }
    Today out = usage_compute_today(date);
    std::lock_guard guard(cache.lock);
    // A result with an error is kept for the 60 s as well; a bad date has returned above and is
    // not stored.
    cache.entry = std::make_pair(usage_now(), out);
    return out;
}

void register_commands(command::Registry& registry) {
    registry.add("corvex_usage", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::CorvexUsage::read(call));
        // Refused before the host is resolved or a transcript is looked up.
        if (!session_id_ok(a.id)) return fail("bad session id");
        auto place = hostfs::At::of(a.host);
        if (!place) return fail(place.error());
        if (place->here()) return to_json(usage(a.cwd, a.id, a.key, a.known));
        // A host session: the transcript's mirror alone; a failed mirror
        // shows the empty record.
        auto mirrored = remote::sync_transcript(*place->alias(), a.cwd, a.id);
        // Two layers: the sync succeeded, and it has a mirror to read.
        if (mirrored && *mirrored) return to_json(usage_mirror(**mirrored, a.cwd));
        return to_json(Usage{});
    });
    registry.add("corvex_today", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::CorvexToday::read(call));
        // An exception becomes a Today with an error text, the same shape as the answer for a bad
        // date.
        try {
            return to_json(today(a.date));
        } catch (const std::exception& e) {
            support::record_panic(e.what(), "command corvex_today");
            Today failed;
            failed.date = utf8::shortened(a.date);
            failed.error = "task failed";
            return to_json(failed);
        }
    });
}

namespace testing {

// An empty function brings the real clock back.
void set_clock(std::function<Clock::time_point()> clock) {
    std::lock_guard guard(g_usage_clock_lock);
    g_usage_clock = std::move(clock);
}

// The stats lock is let go before the day's lock is taken. A replaced clock stays in place;
// set_clock undoes that.
void reset() {
    reset_scans();
    {
        std::lock_guard guard(stats_cache().lock);
        stats_cache().entries.clear();
    }
    std::lock_guard guard(today_cache().lock);
    today_cache().entry.reset();
}

}  // namespace testing

}  // namespace corvex::gateway_usage
