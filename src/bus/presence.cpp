/*
 * Builds the list of workers seen on other machines. remote_presence starts from this computer's
 * presence status, reads it and the document of each asked host through routed and row, folds the
 * host rows in with merge, and last takes out the ids own_workers gathered. Rows carry last_seen
 * as milliseconds since 1970, made by parse_rfc3339, and merge uses that number to choose between
 * rows and to order them. The shared state is the cache behind own_cache, which own_workers fills
 * under an account epoch and forget clears for an ended one. A document or host that gives nothing
 * usable becomes a reason text, so rows from other places still come through.
 */
#include "bus/presence.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "cloud/account_scope.hpp"
#include "command/args.hpp"
#include "companion/cloud_run.hpp"
#include "command/call.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "companion/cloud_doc.hpp"
#include "gateway/context.hpp"
#include "hostfs/hostfs.hpp"
#include "platform/platform.hpp"
#include "remote/registry.hpp"
#include "remote/remote.hpp"

namespace corvex::presence {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNoHostPresence = "Corvex on this host gives no presence (needs cloud presence --json).";
// There is one set to hold, so one fixed key serves; the epoch given to keep separates one account
// period from the next.
const std::string kOwnKey = "own";

// A function-local static is built on first use, and only once even when threads race for it.
// own_workers, forget and testing::kept all come through here and so share one cache.
account_scope::Cache<std::set<std::string>>& own_cache() {
    static account_scope::Cache<std::set<std::string>> cache({account_scope::Slot::Presence, &presence::forget});
    return cache;
}

// A present field: a non-empty JSON string at the pointer, cleaned to 128.
std::optional<std::string> presence_field(const Json& worker, const char* pointer) {
    const Json::json_pointer ptr(pointer);
    // The contains test has to come first, because at throws on a path that is not there. A worker
    // whose instance is a plain string simply has no /instance/name.
    if (!worker.is_object() || !worker.contains(ptr)) return std::nullopt;
    const Json& v = worker.at(ptr);
    if (!v.is_string() || v.get_ref<const std::string&>().empty()) return std::nullopt;
    return cloud::clean(v.get_ref<const std::string&>(), 128);
}

// Absent values are written as null rather than left out, so a row has the same members whatever
// the worker document held.
Json presence_opt(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// An optional sign and one or more digits, the whole text.
std::optional<std::int64_t> signed_piece(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        // No overflow check is needed: parse_rfc3339 passes pieces of two or four characters, so
        // the value stays below 10000.
        value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

// Days from 1970-01-01 to a Gregorian date, counted in years that start in March so that a leap
// day falls at the year's end. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe
// 135080; 4 * 146097 + 135080 is 719468, so the result is 0.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // With March as month 0, the fraction gives the days before a month: 31 for April, (153 + 2) /
    // 5, and 61 for May, (306 + 2) / 5.
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

std::optional<std::int64_t> seen_of(const Json& row) {
    auto it = row.find("last_seen");
    if (it == row.end() || !it->is_number_integer()) return std::nullopt;
    // The JSON library can hold an unsigned value above INT64_MAX, which would turn negative as a
    // signed number and sort as very old. Such a value counts as no time.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return std::nullopt;
    return it->get<std::int64_t>();
}

}  // namespace

Json answer(Json workers, const std::optional<std::string>& reason) {
    Json out = Json::object();
    // ok stays true even when a reason is given; the form with ok false is made in
    // register_commands.
    out["ok"] = true;
    out["workers"] = std::move(workers);
    out["reason"] = presence_opt(reason);
    return out;
}

std::optional<std::int64_t> parse_rfc3339(std::string_view t) {
    // Date and time take 19 characters and the zone at least one more, so the fixed positions up
    // to t[19] can be read without further checks.
    if (t.size() < 20) return std::nullopt;
    if (t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' || t[16] != ':')
        return std::nullopt;
    auto year = signed_piece(t.substr(0, 4));
    auto month = signed_piece(t.substr(5, 2));
    auto day = signed_piece(t.substr(8, 2));
    auto hour = signed_piece(t.substr(11, 2));
    auto minute = signed_piece(t.substr(14, 2));
    auto second = signed_piece(t.substr(17, 2));
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    // Second 60 is let through for leap seconds; the sum below carries it into the next minute.
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    std::int64_t millis = 0;
    std::size_t zone = 19;
    if (t[19] == '.') {
        std::size_t i = 20;
        int digits = 0;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
            // Digits past the third are read but dropped, and shorter fractions are filled up
            // below: ".5" gives 500 and ".1239" gives 123.
            if (digits < 3) millis = millis * 10 + (t[i] - '0');
            ++digits;
            ++i;
        }
        if (digits == 0) return std::nullopt;
        for (int d = digits; d < 3; ++d) millis *= 10;
        zone = i;
    }
    if (zone >= t.size()) return std::nullopt;
    std::int64_t offset = 0;
    if (t[zone] == 'Z' || t[zone] == 'z') {
        if (zone + 1 != t.size()) return std::nullopt;
    } else if (t[zone] == '+' || t[zone] == '-') {
        // A numeric zone is exactly six characters, such as +02:00. The length test stands first,
        // so the index of the colon is within the text.
        if (zone + 6 != t.size() || t[zone + 3] != ':') return std::nullopt;
        auto oh = signed_piece(t.substr(zone + 1, 2));
        auto om = signed_piece(t.substr(zone + 4, 2));
        if (!oh || !om) return std::nullopt;
        offset = *oh * 60 + *om;
        if (t[zone] == '-') offset = -offset;
    } else {
        return std::nullopt;
    }
    // The offset is taken away to reach UTC: 12:00 at +02:00 has an offset of 120 minutes and
    // becomes 10:00.
    const std::int64_t seconds =
        days_from_civil(*year, *month, *day) * 86'400 + *hour * 3'600 + *minute * 60 + *second - offset * 60;
    return seconds * 1'000 + millis;
}

std::string short_machine(std::string_view name) {
    std::string_view t = utf8::trim(name);
    while (!t.empty() && t.back() == '.') t.remove_suffix(1);
    const std::string whole(t);
    unsigned char buf[16];
    // Only the success of the conversion matters, not the bytes in buf. Without this test a dotted
    // IPv4 address would be cut at its first dot.
    if (inet_pton(AF_INET, whole.c_str(), buf) == 1 || inet_pton(AF_INET6, whole.c_str(), buf) == 1) return whole;
    std::size_t pos = 0;
    while (pos < t.size()) {
        auto c = utf8::next(t, pos);
        if (c && utf8::is_space(*c)) return whole;
    }
    const std::size_t dot = t.find('.');
    // A leading dot would leave an empty short name, so such a name stays whole. "studio.local."
    // has lost its last dot by now and gives "studio".
    if (dot == std::string_view::npos || dot == 0) return whole;
    return std::string(t.substr(0, dot));
}

std::optional<Json> row(const Json& worker) {
    auto id = presence_field(worker, "/worker_id");
    auto state = presence_field(worker, "/state");
    auto seen_text = presence_field(worker, "/last_seen");
    if (!id || !state || !seen_text) return std::nullopt;
    auto seen = parse_rfc3339(*seen_text);
    if (!seen) return std::nullopt;
    auto kind = presence_field(worker, "/kind");
    auto name = presence_field(worker, "/name");
    auto display = presence_field(worker, "/display_name");
    auto instance = presence_field(worker, "/instance/name");
    // The instance may be an object with a name or a plain string; the second form is tried when
    // the first gives nothing.
    if (!instance) instance = presence_field(worker, "/instance");
    auto machine = presence_field(worker, "/machine_name");
    std::optional<std::string> short_name;
    if (machine) short_name = short_machine(*machine);
    else if (instance) short_name = short_machine(*instance);
    Json out = Json::object();
    out["worker_id"] = *id;
    // Any kind other than "person", a missing one included, is shown as an agent.
    out["kind"] = kind && *kind == "person" ? "person" : "agent";
    out["name"] = presence_opt(name);
    out["display_name"] = display ? Json(*display) : presence_opt(name);
    out["session_name"] = presence_opt(presence_field(worker, "/session_name"));
    out["role"] = presence_opt(presence_field(worker, "/role"));
    out["state"] = *state;
    out["address"] = presence_opt(presence_field(worker, "/address"));
    out["instance"] = presence_opt(instance);
    out["vault"] = presence_opt(presence_field(worker, "/project/vault"));
    out["person"] = presence_opt(presence_field(worker, "/person_name"));
    out["machine"] = presence_opt(short_name);
    out["working_on"] = presence_opt(presence_field(worker, "/working_on"));
    out["last_seen"] = *seen;
    return out;
}

std::optional<Json> routed(const Json& document) {
    if (!document.is_object()) return std::nullopt;
    const Json* kind = document.contains("kind") ? &document["kind"] : nullptr;
    if (kind && *kind == "error") {
        const Json::json_pointer ptr("/error/message");
        const bool text = document.contains(ptr) && document.at(ptr).is_string();
        // An error document still counts as read: the caller gets an empty list with the
        // document's own message as the reason, not nullopt.
        return answer(Json::array(), text ? document.at(ptr).get<std::string>() : std::string("Corvex reported an error"));
    }
    if (kind && *kind == "cloud.presence" && document.contains("workers") && document["workers"].is_array()) {
        Json rows = Json::array();
        for (const Json& w : document["workers"])
            if (auto r = row(w)) rows.push_back(std::move(*r));
        return answer(std::move(rows), std::nullopt);
    }
    return std::nullopt;
}

void merge(Json& workers, const Json& host_rows) {
    if (!workers.is_array()) workers = Json::array();
    for (const Json& fresh : host_rows) {
        // The search covers rows pushed earlier in this loop too, so duplicates within one host's
        // rows are also joined. Rows without a worker_id match nothing and are appended.
        auto found = std::find_if(workers.begin(), workers.end(), [&](const Json& r) {
            return r.is_object() && fresh.is_object() && r.contains("worker_id") && fresh.contains("worker_id") &&
                   r["worker_id"] == fresh["worker_id"];
        });
        if (found == workers.end()) {
            workers.push_back(fresh);
            continue;
        }
        const std::int64_t a = seen_of(*found).value_or(0);
        const std::int64_t b = seen_of(fresh).value_or(0);
        // The fresh row must have a display_name member, null or not, since operator[] on a const
        // object does not allow a missing key; rows made by row have it.
        const bool named = (*found)["display_name"].is_null() && !fresh["display_name"].is_null();
        if (b > a || (a == b && named)) *found = fresh;
    }
    std::stable_sort(workers.begin(), workers.end(), [](const Json& x, const Json& y) {
        auto sx = seen_of(x);
        auto sy = seen_of(y);
        // Rows with a time go before rows without one. Equal times are ordered by worker_id, so
        // the list does not shift with the order in which hosts were asked.
        if (sx.has_value() != sy.has_value()) return sx.has_value();
        if (sx && *sx != *sy) return *sx > *sy;
        const Json* ix = x.contains("worker_id") && x["worker_id"].is_string() ? &x["worker_id"] : nullptr;
        const Json* iy = y.contains("worker_id") && y["worker_id"].is_string() ? &y["worker_id"] : nullptr;
        if (!ix || !iy) return !ix && iy;
        return ix->get_ref<const std::string&>() < iy->get_ref<const std::string&>();
    });
}

void worker_ids(std::string_view output, std::set<std::string>& ids) {
    std::size_t start = 0;
    while (start <= output.size()) {
        const std::size_t lf = output.find('\n', start);
        std::string_view line = output.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::size_t b = 0;
        while (b < line.size() && (line[b] == ' ' || line[b] == '\t' || line[b] == '\v' || line[b] == '\f')) ++b;
        std::size_t e = b;
        while (e < line.size() && !(line[e] == ' ' || line[e] == '\t' || line[e] == '\v' || line[e] == '\f')) ++e;
        const std::string_view word = line.substr(b, e - b);
        // Headings and other lines fail on the prefix and are skipped. Ids are added to what the
        // set already holds, so one set can collect the output of several machines.
        bool ok = word.size() >= 4 && word.size() <= 40 && word.starts_with("wkr_");
        for (std::size_t i = 4; ok && i < word.size(); ++i) {
            const char c = word[i];
            ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        }
        if (ok) ids.emplace(word);
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
}

std::set<std::string> own_workers() {
    auto& cache = own_cache();
    if (auto held = cache.fresh(kOwnKey, 60s)) return *held;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The epoch is read before the lists are gathered, which can take long. If keep does not
        // accept the set under that epoch, the ids are gathered once more with a new one.
        const std::uint64_t epoch = account_scope::epoch();
        std::set<std::string> ids;
        if (auto ran = instance::run("cor-vex cloud worker list", platform::home())) worker_ids(ran->out, ids);
        for (const std::string& alias : remote::registered_hosts()) {
            // Each host has 20 s, and one that does not answer adds no ids. Its error output is
            // dropped so that it cannot mix with the list.
            if (auto out = remote::run(alias, "cor-vex cloud worker list 2>/dev/null", 20s))
                worker_ids(utf8::lossy(out->out), ids);
        }
        if (cache.keep(epoch, kOwnKey, ids)) return ids;
    }
    // Neither attempt was kept, so no ids are returned, and remote_presence then filters nothing
    // out.
    return {};
}

Json remote_presence(const std::vector<std::string>& hosts) {
    Json status = context::read_status("cloud.presence");
    const Json& state = status["state"];
    Json out;
    if (state == "unsupported") {
        out = answer(Json::array(),
                     std::string("This Corvex gives no presence yet. Update Corvex to see who works on other machines."));
        out["update"] = true;
    } else if (state == "ok") {
        // A status of "ok" says nothing about the document's kind, so it still goes through
        // routed, and an unexpected one becomes a reason.
        auto got = routed(status["doc"]);
        out = got ? std::move(*got) : answer(Json::array(), std::string("Corvex answered with something else."));
    } else {
        const Json& why = status["why"];
        out = answer(Json::array(), why.is_string() ? why.get<std::string>() : std::string("Corvex did not answer."));
    }
    Json host_reasons = Json::object();
    for (const std::string& alias : hosts) {
        auto at = hostfs::At::of(alias);
        // Aliases that do not resolve, or that mean this computer, are skipped without a host
        // reason; the local rows are already in.
        if (!at || at->here()) continue;
        std::optional<Json> got;
        if (auto ran = at->corvex_text("~/src", hostfs::cv::cloud_presence())) {
            if (auto doc = cloud::json_doc(ran->text)) got = routed(*doc);
        }
        // An error document arrives here as an answer with a reason. The host then gets the fixed
        // text in place of its own message, and the other hosts are still asked.
        if (!got || !(*got)["reason"].is_null()) {
            host_reasons[alias] = std::string(kNoHostPresence);
            continue;
        }
        merge(out["workers"], (*got)["workers"]);
    }
    if (!host_reasons.empty()) out["host_reasons"] = std::move(host_reasons);
    // The filter runs after the merges because the person's own workers can appear in rows from
    // this computer and from hosts alike.
    const std::set<std::string> own = own_workers();
    if (out["workers"].is_array() && !own.empty()) {
        Json kept = Json::array();
        for (Json& w : out["workers"]) {
            const Json* id = w.contains("worker_id") ? &w["worker_id"] : nullptr;
            if (id && id->is_string() && own.contains(id->get<std::string>())) continue;
            kept.push_back(std::move(w));
        }
        out["workers"] = std::move(kept);
    }
    return out;
}

void forget(std::uint64_t epoch) { own_cache().forget(epoch); }

void register_commands(command::Registry& registry) {
    registry.add("remote_presence", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::RemotePresence::read(call));
        // Without a hosts argument no host is asked for presence, though own_workers still goes to
        // the registered ones. A failure text is given the same members as a normal answer, with
        // ok false.
        return command::frame::failure_document(
            [hosts = a.hosts.value_or(std::vector<std::string>{})] { return remote_presence(hosts); },
            [](const std::string& text) {
                Json out = Json::object();
                out["ok"] = false;
                out["workers"] = Json::array();
                out["reason"] = text;
                return out;
            });
    });
}

namespace testing {
bool kept() { return own_cache().size() > 0; }
}  // namespace testing

}  // namespace corvex::presence
