/*
 * Holds a bounded cache of message rows, sorted oldest first, and hands them out newest first
 * while they are fresh. refreshed rebuilds the cache from a full list through merge, which keeps
 * the order, the limit and one row per id. take_cursor moves the stream position that query sends.
 * The cache functions outside the class take the lock themselves, while the methods of Cache rely
 * on the caller holding it.
 */
#include "companion/bus_view.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "companion/instance_routes.hpp"

namespace corvex::bus_view {

namespace {

// The pointer leads into `doc` and is valid only while `doc` lives unchanged; null when `doc` is
// no object or lacks the name.
const Json* member(const Json& doc, const char* name) {
    if (!doc.is_object()) return nullptr;
    auto it = doc.find(name);
    return it == doc.end() ? nullptr : &*it;
}

const std::string* text_member(const Json& doc, const char* name) {
    const Json* v = member(doc, name);
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

bool digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A field of exactly two digits.
std::optional<unsigned> two(std::string_view s, std::size_t at) {
    if (at + 2 > s.size() || !digits(s.substr(at, 2))) return std::nullopt;
    return static_cast<unsigned>((s[at] - '0') * 10 + (s[at + 1] - '0'));
}

}  // namespace

Poisonable<Cache>& CACHE() {
    static Poisonable<Cache> cache;
    return cache;
}

std::string Cache::query() const {
    std::string q = "&view=messages&limit=" + std::to_string(kStreamLimit);
    if (cursor) q += "&cursor=" + instance::enc(*cursor);
    return q;
}

bool Cache::merge(const Json& row, std::int64_t now) {
    const std::string* id = text_member(row, "id");
    if (!id) return false;
    // The old copy goes before the expiry check, so an update that has already expired removes its
    // row and returns false.
    std::erase_if(rows, [&](const Json& r) {
        const std::string* other = text_member(r, "id");
        return other && *other == *id;
    });
    if (const std::string* expires = text_member(row, "expires_at")) {
        if (auto at = rfc3339_us(*expires); at && *at <= now) return false;
    }
    Json copy = row;
    if (copy.is_object()) copy.erase("cursor");
    const auto copy_key = key(copy);
    const bool was_full = rows.size() >= kMaxRows;
    // Relies on `rows` being sorted by key; a row with an equal key goes after those already
    // there.
    auto place = std::upper_bound(rows.begin(), rows.end(), copy_key,
                                  [](const auto& k, const Json& r) { return k < key(r); });
    rows.insert(place, std::move(copy));
    // Cuts from the front, where the oldest rows are; that can be the row just inserted.
    if (was_full) rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(rows.size() - kMaxRows));
    return true;
}

void Cache::take_cursor(const Json& value) {
    if (!value.is_string()) return;
    const auto& offered = value.get_ref<const std::string&>();
    if (offered.empty()) return;
    if (cursor) {
        auto saved = cursor_pos(*cursor);
        auto now = cursor_pos(offered);
        // Refuses to move back only when both positions can be read; a cursor in another form is
        // taken as it is.
        if (saved && now && *now < *saved) return;
    }
    cursor = offered;
}

void stopped() {
    if (auto held = CACHE().lock()) (*held)->live = false;
}

// None means the cache cannot answer: never refreshed, not live, or too old. An empty vector means
// it is fresh but has no unexpired rows.
std::optional<std::vector<Json>> rows() {
    auto held = CACHE().lock();
    if (!held) return std::nullopt;
    const Cache& c = **held;
    const std::int64_t now = now_us();
    if (!c.refreshed_at || !c.live || now - *c.refreshed_at > kFreshUs) return std::nullopt;
    std::vector<Json> out;
    out.reserve(c.rows.size());
    for (auto it = c.rows.rbegin(); it != c.rows.rend(); ++it) {
        if (const std::string* expires = text_member(*it, "expires_at")) {
            if (auto at = rfc3339_us(*expires); at && *at <= now) continue;
        }
        out.push_back(*it);
    }
    return out;
}

void refreshed(const std::vector<Json>& messages) {
    auto held = CACHE().lock();
    if (!held) return;
    Cache& c = **held;
    const std::int64_t now = now_us();
    std::optional<std::pair<std::string, std::string>> newest;
    for (const auto& m : messages) {
        auto k = key(m);
        if (!newest || *newest < k) newest = std::move(k);
    }
    // Rows newer than the newest one listed are set aside and merged back last. With an empty list
    // there is nothing to compare with, so the cache ends up empty.
    std::vector<Json> later;
    if (newest) {
        for (const auto& r : c.rows)
            if (*newest < key(r)) later.push_back(r);
    }
    c.rows.clear();
    for (const auto& m : messages) c.merge(m, now);
    for (const auto& r : later) c.merge(r, now);
    c.refreshed_at = now;
}

// Timestamps compare as text, with the id breaking ties. A missing field counts as empty and sorts
// first.
std::pair<std::string, std::string> key(const Json& row) {
    const std::string* ts = text_member(row, "timestamp");
    const std::string* id = text_member(row, "id");
    return {ts ? *ts : std::string(), id ? *id : std::string()};
}

// Reads the number after the prefix: "m1.42" gives 42 and "m1.-5" gives -5. Anything that is not a
// whole number in the 64-bit range gives none.
std::optional<std::int64_t> cursor_pos(std::string_view cursor) {
    constexpr std::string_view prefix = "m1.";
    if (!cursor.starts_with(prefix)) return std::nullopt;
    std::string_view n = cursor.substr(prefix.size());
    bool negative = false;
    if (!n.empty() && (n.front() == '+' || n.front() == '-')) {
        negative = n.front() == '-';
        n.remove_prefix(1);
    }
    if (!digits(n)) return std::nullopt;
    // Accumulated negatively, so that the smallest value fits too.
    std::int64_t value = 0;
    constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
    for (char c : n) {
        const int d = c - '0';
        // Tested before multiplying, so the step below cannot overflow. At -922337203685477580 a
        // digit 8 still fits and gives the lowest value, while a 9 is refused.
        if (value < (lowest + d) / 10) return std::nullopt;
        value = value * 10 - d;
    }
    if (negative) return value;
    // The lowest value has no positive counterpart, so negating it would overflow.
    if (value == lowest) return std::nullopt;
    return -value;
}

std::int64_t now_us() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::microseconds>(since).count();
}

// Days since 1970-01-01 in the Gregorian calendar. Years start in March here, which puts the leap
// day last: 1970-01-01 counts as year 1969, era 4, day 135080 of the era, and 4 * 146097 + 135080
// - 719468 is 0.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    year -= month <= 2 ? 1 : 0;
    // Division truncates toward zero, so negative years are shifted to round down: year -1 falls
    // in era -1.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yoe = year - era * 400;
    const std::int64_t doy = (153 * ((static_cast<std::int64_t>(month) + 9) % 12) + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146'097 + doe - 719'468;
}

std::optional<std::int64_t> rfc3339_us(std::string_view s) {
    // Nineteen characters of date and time plus at least one for the zone; the fixed indexes
    // below, up to s[19], depend on it.
    if (s.size() < 20) return std::nullopt;
    if (!digits(s.substr(0, 4)) || s[4] != '-' || s[7] != '-') return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    if (s[13] != ':' || s[16] != ':') return std::nullopt;
    const std::int64_t year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
    auto month = two(s, 5), day = two(s, 8), hour = two(s, 11), minute = two(s, 14), second = two(s, 17);
    if (!month || !day || !hour || !minute || !second) return std::nullopt;
    // Second 60 is let through for leap seconds and counts as the first second of the next minute.
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
        return std::nullopt;
    }

    std::size_t at = 19;
    std::int64_t micros = 0;
    if (s[at] == '.') {
        ++at;
        std::size_t begin = at;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
        if (at == begin) return std::nullopt;
        int taken = 0;
        // Keeps six digits and drops the rest without rounding: ".1234567" gives 123456. The next
        // loop pads short fractions, so ".5" gives 500000.
        for (std::size_t i = begin; i < at && taken < 6; ++i, ++taken) micros = micros * 10 + (s[i] - '0');
        for (; taken < 6; ++taken) micros *= 10;
    }
    if (at >= s.size()) return std::nullopt;

    std::int64_t offset = 0;
    const std::string_view zone = s.substr(at);
    if (zone == "Z" || zone == "z") {
        offset = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        auto zh = two(zone, 1), zm = two(zone, 4);
        if (!zh || !zm || *zh > 23 || *zm > 59) return std::nullopt;
        offset = (zone[0] == '+' ? 1 : -1) * static_cast<std::int64_t>(*zh * 3600 + *zm * 60);
    } else {
        return std::nullopt;
    }

    // Subtracting the offset leads to UTC: 12:00 at +02:00 has offset 7200 and becomes 10:00.
    const std::int64_t seconds =
        days_from_civil(year, *month, *day) * 86'400 + *hour * 3'600 + *minute * 60 + *second - offset;
    return seconds * 1'000'000 + micros;
}

namespace testing {
void reset() {
    if (auto held = CACHE().lock()) **held = Cache{};
}
}  // namespace testing

}  // namespace corvex::bus_view
