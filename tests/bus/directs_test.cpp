/*
 * Follows messages between sessions from transcript files to a sorted list. scan_text goes through
 * the lines of one transcript, finds the tagged blocks in user entries and uses attr to get the
 * sender's name; list_in does this for the recent files of a projects folder, and list chooses
 * that folder from the environment. Files already scanned are kept in a cache that calls share,
 * and reads counts the real reads, so tests compare differences and not totals.
 */
#include "bus/directs.hpp"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <chrono>
#include <future>

#include <nlohmann/json.hpp>

#include "support/fixtures.hpp"

namespace corvex::directs {
namespace {

namespace fs = std::filesystem;

// The search is for the name, an equals sign and a quote, with no look at what stands before. Thus
// "from" does not match from-name= but does match the end of xfrom=, and a value without its
// closing quote counts as absent.
TEST(Attr, PlainTextSearch) {
    EXPECT_EQ(attr(R"(<m from-name="ann" to="b")", "from-name"), "ann");
    EXPECT_EQ(attr(R"(<m from-name="ann")", "from"), std::nullopt);
    EXPECT_EQ(attr(R"(<m xfrom="q")", "from"), "q");
    EXPECT_EQ(attr(R"(<m from="open)", "from"), std::nullopt);
}

// dump escapes line feeds in the text, so an entry stays on one line as the line-by-line scan
// requires.
std::string dm_line(const std::string& ts, const std::string& text) {
    return Json{{"type", "user"}, {"timestamp", ts}, {"message", {{"role", "user"}, {"content", text}}}}.dump();
}

// attrs has to bring its own leading space, as it is put straight after the tag name.
std::string dm_block(const std::string& attrs, const std::string& body) {
    return "<cross-session-message" + attrs + ">" + body + "</cross-session-message>";
}

TEST(DirectScan, BlocksNamesAndIds) {
    // The first name comes from from-name, the second falls back to from. In the second body
    // everything from the sender-info mark on is left out and the line feeds round "yo" are
    // trimmed.
    const std::string two = dm_line("T1", dm_block(R"( from-name="Ann" from="a1")", "hi") + " and " +
                                              dm_block(R"( from="b2")", "\nyo\n<sender-info/>\nThe session that sent this message x"));
    // The open quote makes from-name unreadable and there is no from, so the name falls back to
    // "session".
    const std::string next = dm_line("T2", dm_block(R"( from-name="open)", "x") + dm_block("", "y"));
    const std::string unclosed = dm_line("T3", R"(<cross-session-message from="x">never closed)");
    // The opening tag is in one content block and the closing tag in the next, so the block is
    // found only if their texts are joined before the search.
    const std::string array = Json{{"type", "user"},
                                   {"timestamp", "T4"},
                                   {"message",
                                    {{"content",
                                      {{{"type", "text"}, {"text", "<cross-session-message>"}},
                                       {{"type", "tool_result"}, {"content", "b</cross-session-message>"}}}}}}}
                                  .dump();
    const std::string assistant = Json{{"type", "assistant"}, {"message", {{"content", dm_block("", "no")}}}}.dump();
    // A line may end in a carriage return. The unclosed block, the assistant entry and the line
    // that is not JSON yield nothing and do not stop the scan.
    const auto got = scan_text(two + "\r\n" + next + "\n" + unclosed + "\n" + array + "\n" + assistant + "\n{broken " +
                                   dm_block("", "q") + "\n",
                               "S");
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], (Direct{"dm:S:T1:0", "Ann", "S", "T1", "hi"}));
    EXPECT_EQ(got[1], (Direct{"dm:S:T1:1", "b2", "S", "T1", "yo"}));
    // The last part of the id counts blocks within one line, so it starts again at 0 for T2.
    EXPECT_EQ(got[2], (Direct{"dm:S:T2:0", "session", "S", "T2", "x"}));
    EXPECT_EQ(got[3].id, "dm:S:T2:1");
    EXPECT_EQ(got[4].message, "b");  // the two blocks joined by a line feed
    EXPECT_EQ(got[0].to_json().dump(),
              R"({"id":"dm:S:T1:0","from_name":"Ann","to_session":"S","timestamp":"T1","message":"hi"})");
}

class DirectFiles : public test::TempHomeTest {
protected:
    fs::path projects() const { return root() / "claude/projects"; }
    // Writes a session's file where the scan expects it, one folder below projects. With an age
    // the modification time is set back that far; without one the file is as new as the write.
    fs::path transcript(const std::string& project, const std::string& session, const std::string& text,
                        std::optional<std::chrono::seconds> age = std::nullopt) {
        const fs::path path = projects() / project / (session + ".jsonl");
        test::write_file(path, text);
        if (age) {
            const auto when = std::chrono::system_clock::now() - *age;
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
            // utimes wants whole seconds and the remaining microseconds apart.
            const struct timeval times[2] = {{us / 1'000'000, us % 1'000'000}, {us / 1'000'000, us % 1'000'000}};
            EXPECT_EQ(::utimes(path.c_str(), times), 0);
        }
        return path;
    }
    // 36 hours.
    static constexpr std::chrono::seconds kWindow{129'600};
};

TEST_F(DirectFiles, AgeWindowCacheAndDroppedEntries) {
    // The window edge is held a little inside and outside so that the test's
    // own run time cannot move a file across it.
    transcript("p1", "inside", dm_line("2024-01-02", dm_block("", "in")) + "\n", kWindow - std::chrono::seconds(5));
    const fs::path old = transcript("p1", "outside", dm_line("2024-01-03", dm_block("", "out")) + "\n",
                                    kWindow + std::chrono::seconds(1));
    transcript("p2", "fresh", dm_line("2024-01-01", dm_block("", "new")) + "\n");
    // This file lies too deep, the next has the wrong extension and the third has no project
    // folder. Their timestamps are the latest, so any of them would head the list if it were read.
    test::write_file(projects() / "p2/sub/deeper.jsonl", dm_line("2024-09-09", dm_block("", "deep")));
    test::write_file(projects() / "p2/notes.json", dm_line("2024-09-09", dm_block("", "json")));
    test::write_file(projects() / "loose.jsonl", dm_line("2024-09-09", dm_block("", "loose")));
    const auto before = reads();
    auto got = list_in(projects(), kWindow, 400);
    ASSERT_EQ(got.size(), 2u);
    // The order follows the time in the message and not that of the file: "in" is in the older
    // file but has the later timestamp.
    EXPECT_EQ(got[0].message, "in");
    EXPECT_EQ(got[1].message, "new");
    // Two reads for three candidates: the file outside the window is ruled out by its age without
    // being read.
    EXPECT_EQ(reads() - before, 2u);
    EXPECT_EQ(list_in(projects(), kWindow, 400), got);
    EXPECT_EQ(reads() - before, 2u);  // unchanged files are not read again
    EXPECT_EQ(list_in(projects(), kWindow, 1).size(), 1u);
    // The old one comes into the window: read once, then from the cache.
    fs::last_write_time(old, fs::file_time_type::clock::now());
    EXPECT_EQ(list_in(projects(), kWindow, 400).size(), 3u);
    EXPECT_EQ(reads() - before, 3u);
}

TEST_F(DirectFiles, OnlyTheLastSixMebibytesAreRead) {
    const std::string early = dm_line("2024-01-01", dm_block("", "early")) + "\n";
    // The filler alone is as long as the tail, so the part that is read begins inside it. The cut
    // line there is no JSON and is skipped, and the early message lies wholly before it.
    const std::string filler = std::string(kTailBytes, 'f') + "\n";
    const std::string late = dm_line("2024-01-02", dm_block("", "late")) + "\n";
    transcript("p", "big", early + filler + late);
    const auto got = list_in(projects(), kWindow, 400);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message, "late");
}

TEST_F(DirectFiles, EqualTimesKeepScanOrderAndConcurrentCallsAgree) {
    std::string text;
    // The first ten messages have the later month and the other 440 share one time, so a sort that
    // did not keep equal elements in order would shuffle them.
    for (int i = 0; i < 450; ++i) text += dm_line(i < 10 ? "2024-02" : "2024-01", dm_block("", std::to_string(i))) + "\n";
    transcript("p", "many", text);
    // Both calls meet a file not yet in the cache and may scan it at the same time; they must
    // still give the same list.
    auto first = std::async(std::launch::async, [&] { return list_in(projects(), kWindow, 400); });
    auto second = std::async(std::launch::async, [&] { return list_in(projects(), kWindow, 400); });
    const auto a = first.get();
    const auto b = second.get();
    ASSERT_EQ(a.size(), 400u);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a[0].message, "0");
    EXPECT_EQ(a[9].message, "9");
    EXPECT_EQ(a[10].message, "10");
    // The limit of 400 applies after sorting, so it is the end of the scan order that falls away.
    EXPECT_EQ(a[399].message, "399");
}

TEST_F(DirectFiles, ClaudeConfigFolderDecides) {
    transcript("p", "s", dm_line("2024", dm_block("", "configured")) + "\n");
    test::write_file(home() / ".claude/projects/p/h.jsonl", dm_line("2024", dm_block("", "home")) + "\n");
    {
        // Both folders hold a transcript, so the single result shows that the configured folder
        // replaces the one in the home and is not added to it. The block ends the override before
        // the variable is removed below.
        test::ScopedEnv env("CLAUDE_CONFIG_DIR", (root() / "claude").string());
        const auto got = list(kWindow, 400);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].message, "configured");
    }
    test::ScopedEnv env("CLAUDE_CONFIG_DIR", std::nullopt);
    const auto got = list(kWindow, 400);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message, "home");
}

}  // namespace
}  // namespace corvex::directs
