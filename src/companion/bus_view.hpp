// The live cache of the agent bus's messages, fed by the companion's event
// stream while it follows the "messages" view: one process-wide list of
// routed messages, sorted by (timestamp text, id), at most 300, no id twice,
// with the stream's cursor so that a reconnecting stream asks only for what
// it missed. Only `id`, `timestamp`, `expires_at` and `cursor` of a row are
// read; everything else is kept as given.
//
// Also the reader of RFC 3339 times into microseconds that other modules use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/poison_lock.hpp"

namespace corvex::bus_view {

// Rows kept, rows the stream asks for, and how long rows count after a full
// refresh (in microseconds; served while the age is at most this).
inline constexpr std::size_t kMaxRows = 300;
inline constexpr int kStreamLimit = 200;
inline constexpr std::int64_t kFreshUs = 24'999'999;

struct Cache {
    std::optional<std::int64_t> refreshed_at;  // µs since 1970 when the rows were last made complete
    std::vector<Json> rows;                    // ascending by `key`
    std::optional<std::string> cursor;
    bool live = false;  // the stream follows the view and delivered its snapshot

    // "&view=messages&limit=200", then "&cursor=<encoded>" when one is saved.
    std::string query() const;
    // Puts a copy of `row` (without its `cursor`) in its place, replacing the
    // row of the same id. Not merged: no string `id`, or an `expires_at` at or
    // before `now_us` (the older copy stays removed). Beyond 300 rows the
    // smallest keys are dropped.
    bool merge(const Json& row, std::int64_t now_us);
    // Saves a non-empty string cursor, unless both it and the saved one have
    // a position and it lies before the saved one.
    void take_cursor(const Json& value);
};

// The one cache; an empty cache until first used. A damaged lock answers
// none, and every caller then leaves the cache alone.
Poisonable<Cache>& CACHE();

// The stream stopped following the view: `live` false, rows and cursor kept.
void stopped();

// Copies of the unexpired rows, newest first, while the stream is live and
// the last full refresh is under 25 s old; none otherwise (also with a
// damaged lock). An empty list is an answer.
std::optional<std::vector<Json>> rows();

// The bus snapshot read a complete list from the service: the rows become
// that list plus the rows the stream delivered after its newest, and the
// refresh time is now. Cursor and `live` stay.
void refreshed(const std::vector<Json>& messages);

// (timestamp when a string else "", id when a string else "").
std::pair<std::string, std::string> key(const Json& row);

// The position of a cursor "m1.<signed 64-bit decimal>", else none.
std::optional<std::int64_t> cursor_pos(std::string_view cursor);

// Now in microseconds since 1970; 0 before the epoch.
std::int64_t now_us();

// RFC 3339 date and time ("YYYY-MM-DD", "T", "t" or space, "hh:mm:ss", an
// optional fraction of which six digits count, then "Z", "z" or "±hh:mm")
// in microseconds since 1970; none for any other form or a field out of range.
// The day is not checked against its month.
std::optional<std::int64_t> rfc3339_us(std::string_view text);

// Days from 1970-01-01 to the date in the proleptic Gregorian calendar; a day
// beyond its month's end runs into the next month.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

namespace testing {
// Empties the cache (for tests that share one process).
void reset();
}  // namespace testing

}  // namespace corvex::bus_view
