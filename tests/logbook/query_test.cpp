// Reading the logbook back: limits, order, the month range, every filter,
// damaged lines, and the memory view's split.
#include "logbook/query.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <random>

#include <nlohmann/json.hpp>

#include "base/unique_fd.hpp"
#include "logbook/logbook.hpp"
#include "support/fixtures.hpp"

namespace corvex::logbook {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kJan2025 = 1'735'689'600'000;  // 2025-01-01T00:00:00Z
constexpr std::int64_t kFeb2025 = 1'738'368'000'000;
constexpr std::int64_t kMar2025 = 1'740'787'200'000;

class LogbookQuery : public test::TempHomeTest {
protected:
    fs::path dir() const { return root() / "logbook"; }
    void lines(const std::string& month, const std::vector<std::string>& text) {
        std::string all;
        for (const auto& l : text) all += l + "\n";
        test::write_file(dir() / (month + ".jsonl"), all);
    }
    static std::vector<std::string> kinds(const Json& answer) {
        std::vector<std::string> out;
        for (const auto& e : answer["events"])
            out.push_back(e.contains("kind") && e["kind"].is_string() ? e["kind"].get<std::string>() : "?");
        return out;
    }
};

TEST_F(LogbookQuery, LimitsKeepTheNewestOldestFirst) {
    std::vector<std::string> text;
    for (int i = 0; i < 1200; ++i)
        text.push_back(Json{{"t", kJan2025 + i}, {"kind", "k"}, {"count", i}}.dump());
    lines("2025-01", text);
    const struct {
        std::optional<std::uint64_t> limit;
        std::size_t shown;
    } rows[] = {{std::nullopt, 200}, {0, 1}, {3, 3}, {1000, 1000}, {5000, 1000}};
    for (const auto& r : rows) {
        Filter f;
        f.limit = r.limit;
        const Json a = query(dir(), f);
        EXPECT_EQ(a["total"], 1200);
        EXPECT_EQ(a["shown"], r.shown);
        ASSERT_EQ(a["events"].size(), r.shown);
        EXPECT_EQ(a["events"].back()["count"], 1199) << "the newest is last";
        EXPECT_EQ(a["events"].front()["count"], 1200 - r.shown);
    }
    EXPECT_EQ(query(root() / "nowhere", {}).dump(), R"({"events":[],"total":0,"shown":0})");
}

TEST_F(LogbookQuery, TheBoundedSelectionAnswersAsTheStableSortAndCut) {
    std::mt19937 rng(7);
    std::vector<std::pair<std::int64_t, int>> all;  // (time, reading order)
    std::vector<std::string> jan, feb;
    for (int i = 0; i < 400; ++i) {
        // Few distinct times, so equal times are common, and times that
        // run against the file order.
        const std::int64_t t = kJan2025 + static_cast<std::int64_t>(rng() % 20);
        all.emplace_back(t, i);
        (i < 200 ? jan : feb).push_back(Json{{"t", t}, {"kind", "k"}, {"count", i}}.dump());
    }
    lines("2025-01", jan);
    lines("2025-02", feb);  // earlier times in a later month: read later, sorted by time
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::uint64_t limit : {1u, 7u, 199u, 400u}) {
        Filter f;
        f.limit = limit;
        const Json a = query(dir(), f);
        std::vector<int> got, want;
        for (const auto& e : a["events"]) got.push_back(e["count"].get<int>());
        for (std::size_t i = all.size() - std::min<std::size_t>(limit, all.size()); i < all.size(); ++i)
            want.push_back(all[i].second);
        EXPECT_EQ(got, want) << limit;
    }
}

TEST_F(LogbookQuery, Filters) {
    lines("1970-01",
          {
              R"({"t":1,"kind":"session.start","session":"Alpha One","key":"k-1","project":"/w/Corvex","conv":"C1"})",
              R"({"t":2,"kind":"sessions","session":"beta","key":"alpha","summary":"ÉCOLE day"})",
              R"({"t":3,"kind":"a.session","members":[{"session":"Gamma ALPHA","outcome":""}],"conv":"c2"})",
              R"({"t":4,"kind":"secret.allowed","summary":"the key word"})",
              R"({"t":5,"kind":7,"project":"/w/other"})",
          });
    const struct {
        const char* name;
        Filter filter;
        std::vector<std::string> kinds;
    } rows[] = {
        {"kind prefix", {.kind = "SESSION"}, {"session.start", "sessions"}},
        {"empty kind is no filter", {.kind = ""}, {"session.start", "sessions", "a.session", "secret.allowed", "?"}},
        {"a member name matches every event", {.query = "kind"},
         {"session.start", "sessions", "a.session", "secret.allowed", "?"}},
        {"all words, any order, Unicode case", {.query = "  day\t\u00e9cole "}, {"sessions"}},
        {"every word must occur", {.query = "key word"}, {"secret.allowed"}},
        {"session: part of session, all of key, a member", {.session = "ALPHA"},
         {"session.start", "sessions", "a.session"}},
        {"key must be equal", {.session = "k-"}, {}},
        {"conv equal", {.conv = "c1"}, {"session.start"}},
        {"not conv keeps events without one", {.not_conv = "C1"}, {"sessions", "a.session", "secret.allowed", "?"}},
        {"conv and not conv alike select nothing", {.conv = "c2", .not_conv = "C2"}, {}},
        {"project contains", {.project = "corvex"}, {"session.start"}},
        {"since and until", {.since = 2, .until = 4}, {"sessions", "a.session"}},
        {"since at until", {.since = 3, .until = 3}, {}},
    };
    for (const auto& r : rows) {
        const Json a = query(dir(), r.filter);
        EXPECT_EQ(kinds(a), r.kinds) << r.name;
        EXPECT_EQ(a["total"], r.kinds.size()) << r.name;
    }
}

TEST_F(LogbookQuery, TheMonthRangeSkipsWholeFiles) {
    // Each file holds an event whose time lies outside its month, so an event
    // seen shows that its file was read.
    lines("2025-01", {Json{{"t", kMar2025 - 5}, {"kind", "in.jan"}}.dump()});
    lines("2025-02", {Json{{"t", kFeb2025 + 10}, {"kind", "feb.early"}}.dump(),
                      Json{{"t", kFeb2025 + 5'000'000}, {"kind", "feb.late"}}.dump()});
    lines("2025-03", {Json{{"t", kFeb2025 + 20}, {"kind", "in.mar"}}.dump()});
    const struct {
        const char* name;
        Filter filter;
        std::vector<std::string> kinds;
    } rows[] = {
        {"until at a month's first millisecond excludes its file", {.until = kMar2025},
         {"feb.early", "feb.late", "in.jan"}},
        {"until one later reads it", {.until = kMar2025 + 1}, {"feb.early", "in.mar", "feb.late", "in.jan"}},
        {"since mid-month reads the month, keeps the later events", {.since = kFeb2025 + 1000}, {"feb.late"}},
        {"since in a far year reads nothing", {.since = INT64_MAX}, {}},
        {"until in a far year reads everything", {.until = INT64_MAX},
         {"feb.early", "in.mar", "feb.late", "in.jan"}},
        {"until at the lowest time", {.until = INT64_MIN}, {}},
    };
    for (const auto& r : rows) EXPECT_EQ(kinds(query(dir(), r.filter)), r.kinds) << r.name;
}

TEST_F(LogbookQuery, TimesOfOddEvents) {
    lines("2025-01", {R"({"kind":"no.t"})", R"({"t":-5,"kind":"negative"})", R"({"t":1.5,"kind":"fraction"})",
                      R"({"t":18446744073709551615,"kind":"too.big"})", R"({"t":3,"kind":"three"})"});
    EXPECT_EQ(kinds(query(dir(), {})), (std::vector<std::string>{"negative", "no.t", "fraction", "too.big", "three"}));
    EXPECT_EQ(kinds(query(dir(), {.since = 0})), (std::vector<std::string>{"no.t", "fraction", "too.big", "three"}));
    EXPECT_EQ(kinds(query(dir(), {.since = 1})), (std::vector<std::string>{"three"}));
}

TEST_F(LogbookQuery, DamagedLinesAreSkippedAlone) {
    test::write_file(dir() / "2025-01.jsonl", std::string(R"({"t":1,"kind":"first"})") + "\r\n" +
                                                  "not json\n" + R"({"t":2,"kind":"bad)" + "\xff\xfe" + "\"}\n" +
                                                  R"({"t":3,"kind":"after"})" + "\n\n" +
                                                  R"({"t":4,"kind":"frag)" + "\n" + R"({"t":5,"kind":"last"})");
    test::write_file(dir() / "notes.jsonl", R"({"t":9,"kind":"not.a.month"})" "\n");
    const Json a = query(dir(), {});
    EXPECT_EQ(kinds(a), (std::vector<std::string>{"first", "after", "last"}))
        << "a line of invalid UTF-8 does not hide the rest of its month";
}

TEST_F(LogbookQuery, AppendedEventsReadBack) {
    ASSERT_TRUE(append(dir(), Json{{"kind", "one"}, {"t", kJan2025}, {"session", "S"}}));
    ASSERT_TRUE(append(dir(), Json{{"kind", "two"}, {"t", kJan2025 + 1}}));
    const Json a = query(dir(), {.session = "s"});
    ASSERT_EQ(a["events"].size(), 1u);
    EXPECT_EQ(a["events"][0].dump(), R"({"t":1735689600000,"kind":"one","session":"S"})");
}

// What the store cannot have written is not read: a pipe in a month's place,
// a file larger than a full month, a line longer than any stored event. A
// full month's last line still counts.
TEST_F(LogbookQuery, OnlyFilesTheStoreCouldHaveWrittenAreRead) {
    const std::string event = Json{{"t", kJan2025}, {"kind", "planted"}}.dump() + "\n";
    const fs::path file = dir() / "2025-01.jsonl";
    fs::create_directories(dir());

    // A pipe that already holds an event: nothing is read from it.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    {
        UniqueFd held(::open(file.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(held);
        ASSERT_EQ(::write(held.get(), event.data(), event.size()), static_cast<ssize_t>(event.size()));
        EXPECT_EQ(query(dir(), {})["total"], 0) << "a pipe is not a month file";
    }
    fs::remove(file);

    struct Case {
        const char* what;
        std::function<void()> plant;
        std::vector<std::string> kinds;
    };
    const std::string longest = Json{{"t", kJan2025}, {"kind", "long"}, {"summary", std::string(kLongestLine, 's')}}.dump();
    const std::vector<Case> cases = {
        {"larger than a full month",
         [&] {
             test::write_file(file, event);
             fs::resize_file(file, kMonthMost + 1);
         },
         {}},
        {"a line longer than any stored one",
         [&] { test::write_file(file, longest + "\n" + Json{{"t", kJan2025 + 1}, {"kind", "after"}}.dump() + "\n"); },
         {"after"}},
        {"a full month and its last line",
         [&] {
             const std::string last = Json{{"t", kJan2025 + 2}, {"kind", "last"}}.dump() + "\n";
             std::string all = event;
             const std::string filler = std::string(8000, ' ') + "\n";
             while (all.size() + filler.size() + last.size() <= kMonthMost) all += filler;
             all += std::string(kMonthMost - all.size() - last.size(), ' ');
             all += last;
             ASSERT_EQ(all.size(), kMonthMost);
             test::write_file(file, all);
         },
         {"planted", "last"}},
    };
    for (const auto& c : cases) {
        c.plant();
        EXPECT_EQ(kinds(query(dir(), {})), c.kinds) << c.what;
        fs::remove(file);
    }
}

TEST(LogbookMemory, SplitsFactsByExactCategory) {
    const Json doc = Json::parse(R"({"ok":true,"facts":[
        {"category":"episode","text":"e1"},{"category":"Episode","text":"capital"},
        {"category":"gotcha","text":"g1"},{"category":"procedure","text":"p1","extra":[1]},
        {"text":"none"},{"category":5},"not an object",{"category":"episode","text":"e2"}]})");
    EXPECT_EQ(memory_of(doc).dump(),
              R"({"ok":true,"reason":null,"episodes":[{"category":"episode","text":"e1"},)"
              R"({"category":"episode","text":"e2"}],"procedures":[{"category":"procedure","text":"p1","extra":[1]}],)"
              R"("gotchas":[{"category":"gotcha","text":"g1"}]})");
    EXPECT_EQ(memory_of(Json::parse(R"({"ok":false,"reason":"folder not found","facts":{}})")).dump(),
              R"({"ok":false,"reason":"folder not found","episodes":[],"procedures":[],"gotchas":[]})");
    EXPECT_EQ(memory_of(Json::array()).dump(), R"({"ok":null,"reason":null,"episodes":[],"procedures":[],"gotchas":[]})");
}

}  // namespace
}  // namespace corvex::logbook
