/*
 * Tests the listing of a session's subagents and the reading of one of them. A subagent is a pair
 * of files in a folder named after the session: metadata, and a transcript from which start time,
 * step count, last text and last tool are worked out. The fixture writes either half of the pair,
 * so a test can leave one out. The listing joins the halves, fills in defaults, sorts by start
 * time and remembers the progress of unchanged files. The time rule behind the sorting has its own
 * table at the end.
 */
#include "session_data/subagents.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "transcript_fixture.hpp"

namespace corvex::session_data {
namespace {

using test::line;

const hostfs::At this_computer = *hostfs::At::of(std::nullopt);

class Subagents : public test::TempHomeTest {
protected:
    // The subagents folder lies beside the session's own JSONL file, in a folder that bears the
    // session id without the extension.
    void SetUp() override {
        TempHomeTest::SetUp();
        const fs::path session = home() / ".claude/projects/-w/abc.jsonl";
        test::write_file(session, "{}\n");
        folder = home() / ".claude/projects/-w/abc/subagents";
        fs::create_directories(folder);
    }
    // A nullopt leaves that file unwritten, which is different from writing an empty or broken
    // one.
    void agent(const std::string& id, const std::optional<std::string>& meta, const std::optional<std::string>& lines) {
        if (meta) test::write_file(folder / ("agent-" + id + ".meta.json"), *meta);
        if (lines) test::write_file(folder / ("agent-" + id + ".jsonl"), *lines);
    }
    fs::path folder;
};

// Builds one assistant line with a text block followed by a tool call. The timestamp also goes
// into the uuid, so steps at different times are different messages.
std::string step(const std::string& ts, const std::string& text, const std::string& tool, const Json& input) {
    return line("assistant", "s" + ts, Json::array({{{"type", "text"}, {"text", text}}, {{"type", "tool_use"}, {"name", tool}, {"input", input}}}), ts);
}

TEST_F(Subagents, ListingAndDefaults) {
    // The second step has an empty text, so last_text must fall back to the first step's text,
    // trimmed, while last_tool comes from the second. Its command holds a bearer token that must
    // not reach the listing.
    agent("a1", "{}", step("2025-06-01T10:00:00.250Z", "  looking  ", "Grep", {{"pattern", "TODO"}}) +
                          step("2025-06-01T10:00:01Z", "", "Bash", {{"command", "curl -H 'Authorization: Bearer abcdefghijk' x"}}));
    agent("b2", R"({"toolUseId":"tu","agentType":"Explore","description":"Scan","model":"m","effort":"high","requestShape":"background","finished":true,"spawnDepth":2})",
          line("user", "u", "go", "2025-06-02T00:00:00+02:00"));
    // Broken metadata does not drop the agent, since both files exist, and "short" is too little
    // to read a time from.
    agent("c3", "not json", line("user", "u", "go", "short"));
    agent("d4", "{}", std::nullopt);       // no transcript: not listed
    agent("e5", std::nullopt, "{}\n");     // no metadata: not listed
    auto list = subagents(this_computer, "/w", "abc");
    ASSERT_EQ(list.size(), 3u);
    // Newest start first; c3 has no readable time and starts at its
    // modification time, which is now.
    EXPECT_EQ(list[0].agent_id, "c3");
    EXPECT_EQ(list[1].agent_id, "b2");
    EXPECT_EQ(list[2].agent_id, "a1");

    const Json b = to_json(list[1]);
    EXPECT_EQ(b["tool_use_id"], "tu");
    EXPECT_EQ(b["kind"], "Explore");
    EXPECT_EQ(b["background"], true);
    EXPECT_EQ(b["finished"], true);
    EXPECT_EQ(b["depth"], 2);
    // This is midnight on 2 June taken as UTC. Applying the +02:00 would give a value two hours,
    // or 7,200,000 ms, smaller.
    EXPECT_EQ(b["started"], 1748822400000u);  // the offset is ignored

    const Json a = to_json(list[2]);
    EXPECT_EQ(a["description"], "Subagent");
    EXPECT_EQ(a["kind"], "general-purpose");
    EXPECT_EQ(a["depth"], 1);
    EXPECT_EQ(a["background"], false);
    // The start is the time of the first line, including its 250 ms, and not that of the later
    // step.
    EXPECT_EQ(a["started"], 1748772000250u);
    EXPECT_EQ(a["steps"], 2);
    EXPECT_EQ(a["last_text"], "looking");
    EXPECT_EQ(a["last_tool"].dump(), R"(["Bash","curl -H 'Authorization: [redacted]' x"])");

    // Without a readable time the modification time stands in.
    EXPECT_EQ(list[0].started, list[0].updated);
    // Position 1 is right after the opening brace, so this checks that the two ids lead the object
    // and that a missing tool use id is written as an empty string.
    EXPECT_EQ(to_json(list[0]).dump().find("\"agent_id\":\"c3\",\"tool_use_id\":\"\""), 1u);
}

TEST_F(Subagents, ProgressIsComputedOncePerVersion) {
    agent("a1", "{}", step("2025-06-01T10:00:00Z", "x", "Bash", {{"command", "ls"}}));
    agent("b2", "{}", step("2025-06-01T10:00:00Z", "y", "Bash", {{"command", "ls"}}));
    // The counter runs on across tests, so only its growth counts. Two agents listed twice must
    // add 2; without the cache it would be 4.
    const auto before = testing::progress_computed();
    subagents(this_computer, "/w", "abc");
    subagents(this_computer, "/w", "abc");
    EXPECT_EQ(testing::progress_computed() - before, 2u);
}

TEST_F(Subagents, ReadingOne) {
    // The line is marked as a sidechain message, and the read must still return it as an item.
    agent("a1", "{}", line("assistant", "x", Json::array({{{"type", "text"}, {"text", "side answer"}}}), "t",
                           {{"isSidechain", true}}));
    auto t = read_sub_at(this_computer, "/w", "abc", "a1", 400);
    ASSERT_TRUE(t);
    ASSERT_EQ((*t)->items.size(), 1u);
    EXPECT_EQ((*t)->items[0].text, "side answer");
    // Ids with a slash or a dot are refused before they can become part of a file name; "../a1"
    // would otherwise lead out of the folder.
    for (const char* bad : {"", "a/1", "a.1", "../a1"}) EXPECT_FALSE(read_sub_at(this_computer, "/w", "abc", bad, 400)) << bad;
    EXPECT_FALSE(read_sub_at(this_computer, "/w", "nope", "a1", 400));
    EXPECT_FALSE(sub_dir_at(*hostfs::At::of(std::string("box")), "/w", "abc"));
}

TEST(TimeRule, Table) {
    EXPECT_EQ(time_ms("1970-01-01T00:00:00Z"), 0u);
    EXPECT_EQ(time_ms("2025-06-01T10:00:00.250Z"), 1748772000250u);
    EXPECT_EQ(time_ms("2025-06-01T10:00:00.250+05:00"), 1748772000250u);
    EXPECT_EQ(time_ms("2025-06-01T10:00:00"), 1748772000000u);
    // A time without seconds is unreadable and gives 0, as does one before 1970. Zero therefore
    // cannot be told apart from the epoch itself, which the first row shows.
    EXPECT_EQ(time_ms("2025-06-01T10:00"), 0u);
    EXPECT_EQ(time_ms("1969-12-31T23:59:59Z"), 0u);
    EXPECT_EQ(time_ms("2000-02-29T00:00:00Z"), 951782400000u);
}

}  // namespace
}  // namespace corvex::session_data
