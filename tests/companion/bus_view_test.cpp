// The bus messages cache the event stream feeds: its order, cap, expiry and
// cursor rules, and the RFC 3339 reader it rests on.
#include "companion/bus_view.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace corvex::bus_view {
namespace {

// Neither value is checked here, so tests can also pass a timestamp that is not a date.
Json row(const std::string& id, const std::string& ts) { return Json{{"id", id}, {"timestamp", ts}}; }

std::vector<std::string> ids(const Cache& c) {
    std::vector<std::string> out;
    for (const auto& r : c.rows) out.push_back(r.value("id", "?"));
    return out;
}

// The expected values are microseconds since 1970. An offset is subtracted: 10:30 at -01:30 is
// noon UTC. Digits past the sixth of a fraction are cut, so .1234567 adds 123,456. Second 60 is
// accepted and lands on the next minute. The day is checked only against 1 to 31, not the month's
// length, so 31 February 2023 runs three days past the 28th to 3 March.
TEST(BusViewTime, Rfc3339) {
    const std::int64_t noon = 1'709'294'400'000'000;  // 2024-03-01T12:00:00Z
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"2024-03-01T12:00:00Z", noon},
        {"2024-03-01t12:00:00z", noon},
        {"2024-03-01 12:00:00+00:00", noon},
        {"2024-03-01T14:00:00+02:00", noon},
        {"2024-03-01T10:30:00-01:30", noon},
        {"2024-03-01T12:00:00.5Z", noon + 500'000},
        {"2024-03-01T12:00:00.1234567Z", noon + 123'456},
        {"2024-03-01T12:00:60Z", noon + 60'000'000},
        {"2023-02-31T00:00:00Z", 1'677'801'600'000'000},  // = 2023-03-03
        {"2023-03-03T00:00:00Z", 1'677'801'600'000'000},
        {"1969-12-31T23:59:59Z", -1'000'000},
        {"0000-01-01T00:00:00Z", -62'167'219'200'000'000},
        {"2024-03-01T12:00:00", std::nullopt},
        {"2024-03-01T12:00:00.Z", std::nullopt},
        {"2024-03-01T12:00:00.", std::nullopt},
        {"2024-3-01T12:00:00Z", std::nullopt},
        {"2024-03-01T12:00:00+0200", std::nullopt},
        {"2024-03-01T12:00:00+24:00", std::nullopt},
        {"2024-03-01T12:00:00Zx", std::nullopt},
        {"2024-13-01T12:00:00Z", std::nullopt},
        {"2024-03-00T12:00:00Z", std::nullopt},
        {"2024-03-32T12:00:00Z", std::nullopt},
        {"2024-03-01T24:00:00Z", std::nullopt},
        {"2024-03-01T12:60:00Z", std::nullopt},
        {"2024-03-01T12:00:61Z", std::nullopt},
        {"2024-03-01X12:00:00Z", std::nullopt},
        {"2024-03-01T1a:00:00Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(rfc3339_us(text), want) << text;
    EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
    // 1 January 2000 is day 10,957; 31 days of January and 29 of February give 11,017, so this
    // also covers the leap day of a century year.
    EXPECT_EQ(days_from_civil(2000, 3, 1), 11'017);
}

// A position is a signed 64-bit number after the "m1." prefix. Both ends of the range are
// readable, and one past the top is refused instead of wrapping to a negative position.
TEST(BusViewCursor, Positions) {
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"m1.50", 50}, {"m1.+7", 7}, {"m1.-3", -3}, {"m1.9223372036854775807", INT64_MAX},
        {"m1.-9223372036854775808", INT64_MIN}, {"m1.9223372036854775808", std::nullopt},
        {"m1.", std::nullopt}, {"m1.-", std::nullopt}, {"m1.1x", std::nullopt}, {"m2.1", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(cursor_pos(text), want) << text;
}

TEST(BusViewCursor, AnEarlierPositionNeverReplacesALaterOne) {
    Cache c;
    const std::pair<Json, const char*> steps[] = {
        {"m1.50", "m1.50"}, {"m1.49", "m1.50"}, {"m1.50", "m1.50"}, {"m1.51", "m1.51"},
        {nullptr, "m1.51"}, {7, "m1.51"}, {"", "m1.51"}, {"m2.1", "m2.1"}, {"m1.3", "m1.3"},
    };
    // The steps share one cache, so their order matters. Positions are compared only when both
    // cursors have one: 49 loses to 50, but "m2.1" has no readable position and replaces 51, and
    // for the same reason "m1.3" then replaces "m2.1". Null, a number and empty text leave the
    // saved cursor alone.
    for (const auto& [offered, saved] : steps) {
        c.take_cursor(offered);
        EXPECT_EQ(c.cursor, std::optional<std::string>(saved)) << offered.dump();
    }
    EXPECT_EQ(c.query(), "&view=messages&limit=200&cursor=m1.3");
    // The cursor is percent-encoded, so a space or an ampersand in it cannot break the query or
    // add a parameter. Without a cursor the parameter is left out.
    c.cursor = "a b&c";
    EXPECT_EQ(c.query(), "&view=messages&limit=200&cursor=a%20b%26c");
    EXPECT_EQ(Cache{}.query(), "&view=messages&limit=200");
}

TEST(BusViewRows, MergeKeepsOrderReplacesByIdAndDropsExpired) {
    Cache c;
    const std::int64_t now = *rfc3339_us("2024-03-01T12:00:00Z");
    EXPECT_TRUE(c.merge(row("b", "2024-03-01T10:00:00Z"), now));
    EXPECT_TRUE(c.merge(row("a", "2024-03-01T11:00:00Z"), now));
    EXPECT_TRUE(c.merge(row("c", "2024-03-01T09:00:00Z"), now));
    // Rows are kept oldest first by timestamp, whatever order they arrive in: 09:00, 10:00, 11:00.
    EXPECT_EQ(ids(c), (std::vector<std::string>{"c", "b", "a"}));

    // A known id replaces its row and is sorted again by the new timestamp, so "c" moves from the
    // front to the back. The "cursor" field is stripped before the row is stored; other fields
    // stay.
    Json moved = row("c", "2024-03-01T11:30:00Z");
    moved["cursor"] = "m1.9";
    moved["message"] = "hi";
    EXPECT_TRUE(c.merge(moved, now));
    EXPECT_EQ(ids(c), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_FALSE(c.rows.back().contains("cursor"));
    EXPECT_EQ(c.rows.back()["message"], "hi");

    // An expiry equal to now already counts as expired. The cached copy with the same id is
    // removed even though the new one is not stored, so an expired update works as a deletion.
    Json expired = row("a", "2024-03-01T11:00:00Z");
    expired["expires_at"] = "2024-03-01T12:00:00Z";
    EXPECT_FALSE(c.merge(expired, now)) << "expired at now";
    EXPECT_EQ(ids(c), (std::vector<std::string>{"b", "c"})) << "the older copy stays removed";
    Json later = row("a", "2024-03-01T11:00:00Z");
    later["expires_at"] = "soon";
    EXPECT_TRUE(c.merge(later, now)) << "an unreadable expiry never expires";

    // A row whose id is not text, or a value that is no object, is refused and leaves the three
    // rows untouched.
    EXPECT_FALSE(c.merge(Json{{"id", 5}, {"timestamp", "x"}}, now));
    EXPECT_FALSE(c.merge(Json("text"), now));
    EXPECT_EQ(c.rows.size(), 3u);
}

TEST(BusViewRows, TheRowBeyondThreeHundredDropsTheSmallestKey) {
    Cache c;
    // Timestamps run in one-second steps from 10:00:00 to 10:04:59, so m000 has the smallest key
    // and is the first to go.
    for (int i = 0; i < 300; ++i) c.merge(row(fmt::format("m{:03}", i), fmt::format("2024-03-01T10:{:02}:{:02}Z", i / 60, i % 60)), 0);
    ASSERT_EQ(c.rows.size(), 300u);
    c.merge(row("new", "2024-03-01T11:00:00Z"), 0);
    EXPECT_EQ(c.rows.size(), 300u);
    EXPECT_EQ(c.rows.front()["id"], "m001");
    EXPECT_EQ(c.rows.back()["id"], "new");
    // The new row is inserted before the cap is applied, so a row older than the rest is itself
    // the one dropped.
    c.merge(row("old", "2024-01-01T00:00:00Z"), 0);
    EXPECT_EQ(c.rows.size(), 300u);
    EXPECT_EQ(c.rows.front()["id"], "m001") << "the inserted row had the smallest key";
    // A timestamp that is no text sorts as the empty text.
    Cache d;
    d.merge(row("x", "2024-01-01T00:00:00Z"), 0);
    d.merge(Json{{"timestamp", 1}, {"id", "y"}}, 0);
    EXPECT_EQ(ids(d), (std::vector<std::string>{"y", "x"}));
}

TEST(BusViewRows, StoppedKeepsRowsAndCursor) {
    testing::reset();
    {
        // The cache is shared by the whole process. This guard ends with its block, which frees
        // the cache before stopped() is called.
        auto held = CACHE().lock();
        ASSERT_TRUE(held);
        (*held)->merge(row("a", "t"), 0);
        (*held)->cursor = "m1.1";
        (*held)->live = true;
    }
    stopped();
    auto held = CACHE().lock();
    EXPECT_FALSE((*held)->live);
    EXPECT_EQ((*held)->rows.size(), 1u);
    EXPECT_EQ((*held)->cursor, "m1.1");
}

// The cache made live, refreshed `age_us` ago, holding `rows`.
void bus_view_live(std::int64_t age_us, const std::vector<Json>& rows) {
    testing::reset();
    auto held = CACHE().lock();
    ASSERT_TRUE(held);
    // A time of 0 lets rows through that have expired by today's clock, so tests can see how
    // reading treats them.
    for (const auto& r : rows) (*held)->merge(r, 0);
    (*held)->live = true;
    (*held)->refreshed_at = now_us() - age_us;
}

std::vector<std::string> bus_view_ids(const std::optional<std::vector<Json>>& rows) {
    std::vector<std::string> out;
    // The optional must hold a list, since it is read unchecked; callers assert that first.
    for (const auto& r : *rows) out.push_back(r.value("id", "?"));
    return out;
}

TEST(BusViewRows, ServedNewestFirstOnlyWhileLiveAndFresh) {
    const Json expired{{"id", "old"}, {"timestamp", "2024-01-01T00:00:02Z"}, {"expires_at", "2000-01-01T00:00:00Z"}};
    const std::vector<Json> three{row("a", "2024-01-01T00:00:01Z"), expired, row("c", "2024-01-01T00:00:03Z")};
    bus_view_live(0, three);
    auto served = rows();
    ASSERT_TRUE(served);
    EXPECT_EQ(bus_view_ids(served), (std::vector<std::string>{"c", "a"})) << "expired rows are not served";
    // Reading filters by the current time without changing the cache.
    EXPECT_EQ((*CACHE().lock())->rows.size(), 3u) << "but stay in the cache";

    // One second below the limit leaves room for the time that passes before rows() reads the
    // clock.
    bus_view_live(kFreshUs - 1'000'000, three);
    EXPECT_TRUE(rows());
    bus_view_live(25'000'000, three);
    EXPECT_FALSE(rows()) << "25 s after the last refresh, even while live";
    bus_view_live(0, three);
    stopped();
    EXPECT_FALSE(rows()) << "not live";
    testing::reset();
    EXPECT_FALSE(rows()) << "never refreshed";

    // An empty list and no list differ: the first says there are no messages, the second that the
    // cache cannot answer.
    bus_view_live(0, {expired});
    auto none_left = rows();
    ASSERT_TRUE(none_left) << "an empty list is an answer";
    EXPECT_TRUE(none_left->empty());
}

TEST(BusViewRows, RefreshedKeepsOnlyRowsNewerThanTheList) {
    // An age of 60 s is too old to be served, so the answer below depends on the refresh.
    bus_view_live(60'000'000, {row("a", "2024-01-01T00:00:01Z"), row("late", "2024-01-01T00:00:09Z")});
    // The newest row in the list is :05. The cached "late" at :09 is newer and survives, as it may
    // have arrived after the list was made; "a" gives way to the list's copy.
    refreshed({row("b", "2024-01-01T00:00:05Z"), row("a", "2024-01-01T00:00:02Z")});
    auto served = rows();
    ASSERT_TRUE(served) << "the refresh renews the age";
    EXPECT_EQ(bus_view_ids(served), (std::vector<std::string>{"late", "b", "a"}));
    EXPECT_EQ((*served)[2]["timestamp"], "2024-01-01T00:00:02Z") << "the service's copy replaced the cached one";

    // With no newest row to compare against, even "late" goes, but the cache stays live.
    refreshed({});
    auto empty = rows();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty()) << "an empty list keeps nothing";
    {
        auto held = CACHE().lock();
        EXPECT_TRUE((*held)->live);
    }
    testing::reset();
}

}  // namespace
}  // namespace corvex::bus_view
