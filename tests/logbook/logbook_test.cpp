/*
 * Exercises an event store from the bottom up: cleaning text to one line, normalising an event,
 * naming its month, appending it to that month's file, and saving a separate state object. Append
 * refuses a bad kind with the same message as normalise, so the early tests fix rules that the
 * file tests rely on. The file tests work in a logbook folder under the fixture's root, which
 * append or save creates when it is missing. Failures come back as results carrying a message.
 */
#include "logbook/logbook.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "support/fixtures.hpp"

namespace corvex::logbook {
namespace {

namespace fs = std::filesystem;

// The one answer to a missing or malformed kind and to an event that is no object, whether it
// comes from normalise or through append.
const std::string kNoKind = "An event needs a kind (a-z, dot, underscore).";

TEST(Logbook, Normalising) {
    EXPECT_EQ(one_line("  a \n\t b  ", 10), "a b");
    // The ellipsis counts towards the limit: 4 leaves three letters and the mark.
    EXPECT_EQ(one_line("abcdef", 4), "abc\u2026");
    // One event needs several repairs: the kind is trimmed, the count 20000 is cut to 10000, the
    // negative pid and the unknown value are dropped, the member 3 is skipped, and a missing
    // outcome becomes an empty string. The time 5 is kept over the fallback 99.
    auto stored = normalise(Json::parse(R"({"kind": " secret.allowed ", "t": 5, "summary": "x\ny", "value": "v",
        "count": 20000, "pid": -1, "members": [{"session": "a"}, 3]})"),
                            99);
    ASSERT_TRUE(stored);
    // The dump is compared as text, so the order of the keys is fixed too: t comes first although
    // the input began with kind.
    EXPECT_EQ(stored->dump(),
              R"({"t":5,"kind":"secret.allowed","summary":"x y","count":10000,"members":[{"session":"a","outcome":""}]})");
    for (const char* bad : {R"({"kind": "Secret"})", R"({"kind": ""})", R"({"t": 1})", "[]"})
        EXPECT_EQ(normalise(Json::parse(bad), 1).error().message, kNoKind);
    EXPECT_EQ((*normalise(Json::parse(R"({"kind": "k", "t": 0})"), 42))["t"], 42);
}

TEST(Logbook, OneLineCountsCharactersAndUnicodeWhiteSpace) {
    // The limit counts characters, not bytes: four two-byte letters at 3 keep two and the
    // ellipsis, and 250 letters at 200 keep 199.
    const struct {
        std::string text;
        std::size_t max;
        std::string want;
    } rows[] = {
        {"a\u3000b\u0085c\u2028d\u00a0e", 20, "a b c d e"},  // ideographic, NEL, line separator, no-break space
        {"\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u00e9"},     // three characters of two bytes each fit 3
        {"\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u2026"},
        {std::string(250, 'x'), 200, std::string(199, 'x') + "\u2026"},
        {"  \t\n ", 10, ""},
        {"ab", 1, "\u2026"},
        {"a\u200bb", 10, "a\u200bb"},  // a zero-width space is not White_Space
    };
    for (const auto& r : rows) EXPECT_EQ(one_line(r.text, r.max), r.want) << r.text;
}

TEST(Logbook, KindsTimesAndMembers) {
    const std::int64_t now = 1'800'000'000'000;
    const auto kind_ok = [&](const Json& kind) { return normalise(Json{{"kind", kind}}, now).has_value(); };
    EXPECT_TRUE(kind_ok(std::string(32, 'a')));
    EXPECT_FALSE(kind_ok(std::string(33, 'a')));
    // White space around a kind is trimmed first, so three spaces count as empty, but a space
    // inside a kind refuses it.
    for (const char* bad : {"A", "a1", "a-b", "", "   ", "a b"}) EXPECT_FALSE(kind_ok(bad)) << bad;
    EXPECT_FALSE(kind_ok(5));
    EXPECT_EQ((*normalise(Json{{"kind", "  a._b  "}}, now))["kind"], "a._b");

    // A time that is not a positive integer gives way to now, and so does one more than 86'400'000
    // ms ahead. The last row is one above the largest signed value and must not wrap round.
    const struct {
        Json t;
        std::int64_t want;
    } times[] = {
        {0, now},
        {-5, now},
        {1.5, now},
        {"7", now},
        {nullptr, now},
        {1, 1},
        {now + 86'400'000, now + 86'400'000},  // a day ahead is a clock's drift
        {now + 86'400'001, now},               // further ahead would outrank the real months
        {INT64_MAX, now},
        {Json(static_cast<std::uint64_t>(INT64_MAX) + 1), now},
    };
    for (const auto& r : times)
        EXPECT_EQ((*normalise(Json{{"kind", "k"}, {"t", r.t}}, now))["t"].get<std::int64_t>(), r.want) << r.t.dump();

    Json members = Json::array();
    members.push_back({{"session", "  "}});
    members.push_back({{"outcome", "no session"}});
    // With the two unusable members in front there are 30 elements. Of the first 24 those two are
    // dropped, and s0 to s21 remain, which makes 22.
    for (int i = 0; i < 28; ++i) members.push_back({{"session", "s" + std::to_string(i)}, {"outcome", "done\tnow"}});
    const Json stored = *normalise(Json{{"kind", "k"}, {"t", 3}, {"count", -1}, {"pid", 0}, {"note", "x"},
                                        {"members", members}, {"session", 4}, {"summary", std::string(250, 'y')}},
                                   now);
    EXPECT_FALSE(stored.contains("count"));
    EXPECT_FALSE(stored.contains("pid"));
    EXPECT_FALSE(stored.contains("note"));
    EXPECT_FALSE(stored.contains("session"));
    EXPECT_EQ(stored["summary"], std::string(199, 'y') + "\u2026");
    ASSERT_EQ(stored["members"].size(), 22u) << "only the first 24 elements are looked at";
    EXPECT_EQ(stored["members"][0].dump(), R"({"session":"s0","outcome":"done now"})");
    // The largest 32-bit value is the last pid accepted; one more and the field is dropped, not
    // clamped as a count is. Zero is a valid count but no valid pid.
    EXPECT_EQ((*normalise(Json{{"kind", "k"}, {"pid", 4294967295LL}}, now))["pid"], 4294967295LL);
    EXPECT_FALSE(normalise(Json{{"kind", "k"}, {"pid", 4294967296LL}}, now)->contains("pid"));
    EXPECT_EQ((*normalise(Json{{"kind", "k"}, {"count", 0}}, now))["count"], 0);
}

// The query passes over lines longer than `kLongestLine` as not the
// store's: the longest event the store can write must fit well within it.
TEST(Logbook, TheLongestStoredLineFitsTheReadersLineCap) {
    // U+0001 is no white space, so it is kept, and JSON writes it as six bytes.
    const auto worst = [](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += '\x01';
        return s;
    };
    // Half of INT64_MAX still has 19 digits, and passing the same number as now keeps it from
    // being replaced as too far ahead.
    Json event = {{"t", INT64_MAX / 2}, {"kind", std::string(32, 'k')}, {"count", 10000}, {"pid", 4294967295LL}};
    for (const char* name : {"session", "key", "project", "folder", "to", "state", "tool", "by", "round", "conv",
                             "summary"})
        event[name] = worst(1000);
    Json members = Json::array();
    for (int i = 0; i < 30; ++i) members.push_back({{"session", worst(1000)}, {"outcome", worst(1000)}});
    event["members"] = members;
    auto stored = normalise(event, INT64_MAX / 2);
    ASSERT_TRUE(stored);
    ASSERT_EQ((*stored)["members"].size(), 24u);
    EXPECT_EQ(utf8::count((*stored)["summary"].get<std::string>()), 200u);
    // The line, its line feed and the one that may go ahead of it.
    const std::size_t line = stored->dump().size() + 2;
    // If the long texts were dropped or written unescaped, the upper bound below would pass
    // without testing the worst case.
    EXPECT_GT(line, 20'000u) << "the worst case was built";
    EXPECT_LT(line, kLongestLine / 2);
}

TEST(Logbook, MonthNamesAndFiles) {
    // Times before 1970 round down, so -1 falls in December 1969. The year 2000 is a leap year, so
    // its February runs to the 29th.
    const struct {
        std::int64_t ms;
        const char* month;
    } rows[] = {
        {0, "1970-01"},
        {1, "1970-01"},
        {-1, "1969-12"},
        {-86'400'000LL * 365, "1969-01"},
        {951'868'799'999, "2000-02"},  // 2000-02-29 23:59:59.999
        {951'868'800'000, "2000-03"},
        {1'709'164'800'000, "2024-02"},  // 2024-02-29
        {253'402'300'800'000, "10000-01"},
        {-62'135'596'800'000, "0001-01"},
    };
    for (const auto& r : rows) EXPECT_EQ(month_of(r.ms), r.month) << r.ms;
    for (const char* yes : {"2025-03.jsonl", "0001-12.jsonl"}) EXPECT_TRUE(is_month_file(yes)) << yes;
    // A file name needs exactly four year digits, so a five-digit year, which month_of can
    // produce, makes no month file.
    for (const char* no : {"2025-03.json", "2025_03.jsonl", "2025-3.jsonl", "state.json", "x025-03.jsonl",
                           "2025-03.jsonl.tmp", "12025-03.jsonl"})
        EXPECT_FALSE(is_month_file(no)) << no;
}

TEST(Logbook, BesideTheWorkspaceFile) {
    // A bare file name has no parent folder. The ./ matters in the comparison, because paths are
    // compared element by element.
    EXPECT_EQ(logbook_dir("workspace.json"), fs::path("./logbook"));
    EXPECT_EQ(logbook_dir("/data/workspace.json"), fs::path("/data/logbook"));
}

class LogbookFiles : public test::TempHomeTest {
protected:
    fs::path dir() const { return root() / "logbook"; }
};

TEST_F(LogbookFiles, AppendsToTheMonthAndKeepsTwelve) {
    // Steps of 31 days reach thirteen different months, 2025-01 to 2026-01. The last lands on 8
    // January 2026, the 1767830400000 read back below.
    for (int month = 1; month <= 13; ++month) {
        // The 1st of each month of 2025, UTC.
        const std::int64_t t = (1735689600LL + (month - 1) * 31LL * 86400) * 1000;
        ASSERT_TRUE(append(dir(), Json{{"kind", "k"}, {"t", t}}));
    }
    ASSERT_TRUE(append(dir(), Json{{"kind", "k"}, {"t", 1735689600000LL + 86400000LL}}));
    EXPECT_EQ(months(dir()).size(), 12u);
    EXPECT_FALSE(fs::exists(dir() / "2025-01.jsonl")) << "an event older than the kept months is pruned at once";
    EXPECT_EQ(test::read_file(dir() / "2026-01.jsonl"), "{\"t\":1767830400000,\"kind\":\"k\"}\n");
    EXPECT_EQ(test::mode_of(dir() / "2026-01.jsonl") & 0777, 0600u);
    EXPECT_EQ(test::mode_of(dir()) & 0777, 0700u);
    // Other files are no months and are never pruned.
    test::write_file(dir() / "state.json", "{}");
    test::write_file(dir() / "notes.jsonl", "");
    // Twelve files are kept, not a span of twelve months: adding 2026-06 to the files 2025-02 to
    // 2026-01 drops 2025-02 alone, though 2025-03 is 15 months back.
    ASSERT_TRUE(append(dir(), Json{{"kind", "k"}, {"t", 1780272000000LL}}));  // 2026-06
    EXPECT_EQ(months(dir()).front(), "2025-03");
    EXPECT_TRUE(fs::exists(dir() / "state.json"));
    EXPECT_TRUE(fs::exists(dir() / "notes.jsonl"));
}

TEST_F(LogbookFiles, AFailedAppendSaysWhatTheSystemSaid) {
    // A folder in the month file's place: it cannot be opened for writing.
    fs::create_directories(dir() / "2025-01.jsonl");
    auto failed = append(dir(), Json{{"kind", "k"}, {"t", 1735689600000LL}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "The logbook could not be written (errno 21: Is a directory).");
}

// The cap is checked against the size before the write: at 16'777'215 bytes the event still goes
// in and carries the file past 16'777'216, while a file already at that size refuses it.
TEST_F(LogbookFiles, TheMonthCapOnSparseFiles) {
    const Json event = {{"kind", "k"}, {"t", 1735689600000LL}};
    const fs::path file = dir() / "2025-01.jsonl";
    fs::create_directories(dir());
    const struct {
        std::uintmax_t size;
        bool takes;
    } rows[] = {{16'777'215, true}, {16'777'216, false}};
    for (const auto& r : rows) {
        test::write_file(file, "");
        fs::resize_file(file, r.size - 1);
        // The last byte a line feed, as a whole line would leave it.
        test::sh("printf '\\n' >> '" + file.string() + "'");
        auto appended = append(dir(), event);
        EXPECT_EQ(appended.has_value(), r.takes) << r.size;
        if (!r.takes) {
            EXPECT_EQ(appended.error().message, "The logbook for this month is full.");
            EXPECT_EQ(fs::file_size(file), r.size);
        } else {
            EXPECT_EQ(fs::file_size(file), r.size + event.dump().size() + 1);
        }
    }
    // Another month still takes events.
    EXPECT_TRUE(append(dir(), Json{{"kind", "k"}, {"t", 1738368000000LL}}));
}

TEST_F(LogbookFiles, AKilledWritersFragmentStaysAloneOnItsLine) {
    const fs::path file = dir() / "2025-01.jsonl";
    // The file ends in the middle of a line. The first append puts a line feed ahead of its event;
    // the second finds a finished line and adds none.
    test::write_file(file, "{\"t\":1735689600000,\"kind\":\"k\"}\n{\"t\":17356896");
    ASSERT_TRUE(append(dir(), Json{{"kind", "after"}, {"t", 1735689600001LL}}));
    ASSERT_TRUE(append(dir(), Json{{"kind", "again"}, {"t", 1735689600002LL}}));
    EXPECT_EQ(test::read_file(file),
              "{\"t\":1735689600000,\"kind\":\"k\"}\n{\"t\":17356896\n{\"t\":1735689600001,\"kind\":\"after\"}\n"
              "{\"t\":1735689600002,\"kind\":\"again\"}\n");
}

TEST_F(LogbookFiles, ARefusedEventWritesNothing) {
    // The event is checked before the folder is made, so a refusal leaves no trace on disk.
    EXPECT_EQ(append(dir(), Json{{"kind", "Bad"}}).error().message, kNoKind);
    EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(LogbookFiles, StateLoadAndSave) {
    {
        // A folder in the state's place: the save says what the system said.
        fs::create_directories(dir() / "state.json" / "inside");
        auto failed = save_state(dir(), Json{{"view", 1}});
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message, "Could not save the logbook's state (errno 21: Is a directory).");
        fs::remove_all(dir());
    }
    EXPECT_EQ(load_state(dir()).value(), Json::object()) << "no folder";
    test::write_file(dir() / "state.json", "");
    EXPECT_EQ(load_state(dir()).value(), Json::object()) << "empty";
    // No state: set aside, and the load says where.
    for (const char* text : {"[]", "not json", "5", "{\"a\":", "{\"a\":\"\xff\"}"}) {
        test::write_file(dir() / "state.json", text);
        auto refused = load_state(dir());
        ASSERT_FALSE(refused) << text;
        EXPECT_TRUE(refused.error().message.starts_with("logbook/state.json could not be used ("))
            << refused.error().message;
        EXPECT_FALSE(fs::exists(dir() / "state.json")) << text;
    }
    // Clears what the refused loads left in the folder, since the check further down accepts
    // state.json alone. The next successful save has to make the folder again.
    fs::remove_all(dir());
    EXPECT_EQ(save_state(dir(), Json::array()).error().message, "state must be an object");
    EXPECT_EQ(save_state(dir(), "x").error().message, "state must be an object");
    // {"v":"..."} is 8 bytes besides the text.
    const Json biggest = {{"v", std::string(65'536 - 8, 'x')}};
    ASSERT_EQ(biggest.dump().size(), 65'536u);
    ASSERT_TRUE(save_state(dir(), biggest));
    EXPECT_EQ(load_state(dir()).value(), biggest);
    // One byte over the limit: 65'536 bytes are still accepted, 65'537 are not.
    const Json too_big = {{"v", std::string(65'536 - 7, 'x')}};
    EXPECT_EQ(save_state(dir(), too_big).error().message, "state too large");
    EXPECT_EQ(load_state(dir()).value(), biggest) << "a refused save leaves the state";
    ASSERT_TRUE(save_state(dir(), Json{{"view", {{"open", true}}}}));
    EXPECT_EQ(test::read_file(dir() / "state.json"), R"({"view":{"open":true}})");
    for (const auto& e : fs::directory_iterator(dir()))
        EXPECT_EQ(e.path().filename(), "state.json") << "no temporary is left";
    // A file larger than a state may be is no state.
    test::write_file(dir() / "state.json", too_big.dump());
    EXPECT_FALSE(load_state(dir()));
    EXPECT_EQ(load_state(dir()).value(), Json::object()) << "set aside, so missing now";
}

}  // namespace
}  // namespace corvex::logbook
