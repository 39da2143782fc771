/*
 * Writes small transcripts line by line and checks what usage_for and session_tokens read from
 * them: token totals, the day's share, open questions, wakes and hand-offs. A scan remembers how
 * far it has read, so many tests append and read again to see that only new lines are added, and
 * others replace the file to see it start over. The scans outlive a test, so the fixtures forget
 * them before and after. The text rules behind the scan, and the parsing of Tokens, are also
 * checked on their own with tables of inputs.
 */
#include "orchestrator/queen_usage.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "support/fixtures.hpp"

namespace corvex::queen_usage {
namespace {
namespace fs = std::filesystem;

// Builds one transcript line of an assistant turn. An empty ts leaves the timestamp out
// altogether, and the sidechain mark is written only when asked for, so both cases of a missing
// key can be tested.
Json assistant(const std::string& id, const std::string& ts, std::uint64_t in, std::uint64_t cr, std::uint64_t cw,
               std::uint64_t out, Json content = Json::array(), bool side = false) {
    Json message = {{"id", id},
                    {"content", std::move(content)},
                    {"usage",
                     {{"input_tokens", in},
                      {"cache_read_input_tokens", cr},
                      {"cache_creation_input_tokens", cw},
                      {"output_tokens", out}}}};
    Json line = {{"type", "assistant"}, {"message", message}};
    if (!ts.empty()) line["timestamp"] = ts;
    if (side) line["isSidechain"] = true;
    return line;
}

// The content may be a plain string or an array of blocks; the tests use both forms.
Json user(const std::string& ts, Json content) {
    return {{"type", "user"}, {"timestamp", ts}, {"message", {{"content", std::move(content)}}}};
}

Json says(const std::string& text) { return Json::array({{{"type", "text"}, {"text", text}}}); }

class QueenUsageRead : public ::testing::Test {
protected:
    // Inside this namespace, testing means queen_usage::testing; GoogleTest's own needs the
    // leading colons, as in the base class above.
    void SetUp() override { testing::forget_scans(); }
    void TearDown() override { testing::forget_scans(); }
    fs::path file() const { return dir / "t.jsonl"; }
    // Writes raw bytes without a newline, so a test can leave a line half written. The stream
    // closes on return, which puts the bytes in the file before the next read.
    void append(const std::string& bytes) {
        std::ofstream f(file(), std::ios::binary | std::ios::app);
        f << bytes;
    }
    void add(const Json& line) { append(line.dump() + "\n"); }
    // Goes on from the previous scan of the same file as long as since and conv stay the same;
    // other values make it start over.
    QueenUsage read(const std::string& since = "2026-01-02", const std::optional<std::string>& conv = std::nullopt) {
        auto u = usage_for(file(), since, conv);
        EXPECT_TRUE(u);
        return u.value_or(QueenUsage{});
    }
    test::TempDir dir;
};

TEST_F(QueenUsageRead, TokensCountEachMessageOnceAndTodayByTimestamp) {
    add(assistant("m1", "2026-01-01T23:00", 10, 100, 1000, 1));              // yesterday
    add(assistant("m2", "2026-01-02T08:00", 20, 200, 2000, 2));              // today
    add(assistant("m2", "2026-01-02T08:00", 20, 200, 2000, 2));              // the same message, next block
    add(assistant("s1", "2026-01-02T08:01", 5, 5, 5, 5, Json::array(), true));  // a sidechain
    add(assistant("m3", "", 1, 0, 0, 1));                                    // no timestamp: never today
    append("not json\n");
    QueenUsage u = read();
    // The repeated m2 counts once and the sidechain is included: input is 10 + 20 + 5 + 1 = 36.
    // The line that is not JSON is skipped.
    EXPECT_EQ(u.tokens, (Tokens{36, 305, 3005, 9}));
    // Only m2 counts for the day: 20 + 200 + 2000 + 2 = 2222. The sidechain is left out here
    // although its timestamp is of today. Without the 200 cache reads, fresh_today is 2022.
    EXPECT_EQ(u.tokens_today, 2222u);
    EXPECT_EQ(u.fresh_today, 2022u);
    // The context is input plus both cache counts without the output, so m3 gives 1 and not 2.
    EXPECT_EQ(u.context_tokens, 1u) << "the latest main-line turn";
    // A compaction empties the context until a turn reports one again.
    add({{"type", "system"}, {"subtype", "compact_boundary"}, {"timestamp", "2026-01-02T09:00"}});
    u = read();
    EXPECT_EQ(u.context_tokens, 0u);
    EXPECT_EQ(u.compacted_at, "2026-01-02T09:00");
    add(assistant("m4", "2026-01-02T09:01", 0, 0, 0, 7));
    EXPECT_EQ(read().context_tokens, 0u) << "a turn without context keeps it at 0";
    // "" makes every timestamped line today.
    u = read("");
    // The sum is m1, m2 and m4; m3 stays out because it has no timestamp. Fresh tokens are 1011 +
    // 2022 + 7 = 3040.
    EXPECT_EQ(u.tokens_today, 1111u + 2222u + 7u);
    EXPECT_EQ(to_json(u).dump(),
              R"({"context_tokens":0,"tokens_today":3340,"fresh_today":3040,"wakes_today":0,"tick_wakes_today":0,)"
              R"("compacted_at":"2026-01-02T09:00","handoff_at":null,"handoff_saved_at":null,"asks_at":null,)"
              R"("tokens":{"input":36,"cache_read":305,"cache_write":3005,"output":16},"wakes_since_ask":0})");
}

TEST_F(QueenUsageRead, OnlyWholeLinesAreConsumed) {
    add(assistant("a", "2026-01-02T01", 1, 0, 0, 0));
    const std::string line = assistant("b", "2026-01-02T02", 10, 0, 0, 0).dump();
    // The first half has no newline yet, so the read must leave it alone and take the whole line
    // once the rest has arrived.
    append(line.substr(0, line.size() / 2));
    EXPECT_EQ(read().tokens.input, 1u);
    append(line.substr(line.size() / 2) + "\n");
    EXPECT_EQ(read().tokens.input, 11u);
    EXPECT_EQ(read().tokens.input, 11u) << "nothing counted twice";
    // A line longer than one read buffer.
    add(assistant("c", "2026-01-02T03", 100, 0, 0, 0, says(std::string(20000, 'x'))));
    EXPECT_EQ(read().tokens.input, 111u);
}

TEST_F(QueenUsageRead, AShorterReplacedOrRewrittenFileIsReadFromItsStart) {
    const Json small = assistant("a", "2026-01-02T01", 1, 0, 0, 0);
    add(small);
    add(assistant("b", "2026-01-02T02", 2, 0, 0, 0));
    EXPECT_EQ(read().tokens.input, 3u);
    // Shorter.
    fs::remove(file());
    // The old offset now lies beyond the end of the file, so the scan starts over and gives 1
    // instead of keeping 3.
    add(small);
    EXPECT_EQ(read().tokens.input, 1u);
    // Rewritten in place, longer, other text (a host mirror written again).
    {
        std::ofstream f(file(), std::ios::binary | std::ios::trunc);
        f << assistant("x", "2026-01-02T05", 50, 0, 0, 0, says("a longer first line")).dump() << "\n"
          << assistant("y", "2026-01-02T06", 60, 0, 0, 0).dump() << "\n";
    }
    EXPECT_EQ(read().tokens.input, 110u);
    // Another file renamed over it, longer, whose bytes just before the old
    // offset match, is still another file.
    std::string before = [&] {
        std::ifstream f(file(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }();
    const auto at = before.find("\"input_tokens\":50");
    // Without a match, replace would throw on npos.
    ASSERT_NE(at, std::string::npos);
    // Both texts are 17 characters long, so the length and all later bytes stay the same and only
    // the first line differs.
    before.replace(at, 17, "\"input_tokens\":51");
    const fs::path other = dir / "other.jsonl";
    {
        std::ofstream f(other, std::ios::binary);
        f << before << assistant("z", "2026-01-02T07", 7, 0, 0, 0).dump() << "\n";
    }
    fs::rename(other, file());
    // A full read gives 51 + 60 + 7 = 118. Going on from the old offset would give 110 + 7 = 117,
    // which is why the input was changed by one.
    EXPECT_EQ(read().tokens.input, 118u);
    // A new day starts over too.
    EXPECT_EQ(read("2026-01-02T06").tokens_today, 67u) << "y and z";
}

TEST_F(QueenUsageRead, AnOpenQuestionCountsWakesUntilThePersonAnswers) {
    add(assistant("q", "2026-01-02T01", 1, 0, 0, 0, says("Done.\n\nShall I merge it?")));
    // The three entries up to T04 all count since the question, but only two count as wakes of the
    // day and one as a tick, so the two counts follow different rules.
    add(user("2026-01-02T02", "Update from Corvex\n- **Plan tick** 3"));
    add(user("2026-01-02T03", says("Message from an agent working with you through Corvex: hi")));
    add(user("2026-01-02T04", "<pasted_content id=1> Update from Corvex\nnew mail"));
    QueenUsage u = read();
    EXPECT_EQ(u.asks_at, "2026-01-02T01");
    EXPECT_EQ(u.wakes_since_ask, 3u);
    EXPECT_EQ(u.wakes_today, 2u);
    EXPECT_EQ(u.tick_wakes_today, 1u);
    // Asked again without an answer: the count goes on.
    add(assistant("q2", "2026-01-02T05", 1, 0, 0, 0, says("Which one?\n\n- first\n- second")));
    u = read();
    EXPECT_EQ(u.asks_at, "2026-01-02T05");
    EXPECT_EQ(u.wakes_since_ask, 3u);
    // The person answers; wakes no longer count; the next statement closes it.
    add(user("2026-01-02T06", "the first"));
    add(user("2026-01-02T07", "Update from Corvex"));
    EXPECT_EQ(read().wakes_since_ask, 3u);
    // The answer alone stops the counting but keeps the 3; this turn without a question is what
    // clears asks_at and the count.
    add(assistant("s", "2026-01-02T08", 1, 0, 0, 0, says("Merged the first.")));
    u = read();
    EXPECT_EQ(u.asks_at, std::nullopt);
    EXPECT_EQ(u.wakes_since_ask, 0u);
}

TEST_F(QueenUsageRead, HandOffWrittenAndItsSaveConfirmed) {
    // The hand-off is recognised through a wrapper call: the inner tool is ctx_knowledge, its
    // arguments are JSON inside a string, and the key matches conversation c7 after trimming.
    const Json knowledge = {{"type", "tool_use"},
                            {"id", "tu1"},
                            {"name", "mcp__ctx__ctx_call"},
                            {"input", {{"name", "ctx_knowledge"}, {"arguments", R"({"key":" handoff-c7 "})"}}}};
    const Json other = {{"type", "tool_use"}, {"id", "tu2"}, {"name", "x_ctx_knowledge"}, {"input", {{"category", "note"}}}};
    add(assistant("h", "2026-01-02T01", 1, 0, 0, 0, Json::array({other, knowledge})));
    auto result = [](const std::string& id, const std::string& text) {
        return Json::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"content", text}}});
    };
    add(user("2026-01-02T02", result("tu1", "Merged [k] into existing [c] (saved)\n(save failed: disk)")));
    QueenUsage u = read("", "c7");
    EXPECT_EQ(u.handoff_at, "2026-01-02T01");
    EXPECT_EQ(u.handoff_saved_at, std::nullopt) << "a failed save never confirms";
    // The same call is made again under id tu1, so that the results that follow have a call to
    // answer.
    add(assistant("h2", "2026-01-02T03", 1, 0, 0, 0, Json::array({knowledge})));
    add(user("2026-01-02T04", result("tu2", "Remembered [note] fine")));  // not pending
    add(user("2026-01-02T05", result("tu1", "Merged [k] into existing [notes/x]")));
    EXPECT_EQ(read("", "c7").handoff_saved_at, std::nullopt) << "another record";
    add(assistant("h3", "2026-01-02T06", 1, 0, 0, 0, Json::array({knowledge})));
    add(user("2026-01-02T07", result("tu1", "Merged [k] into existing [ HandOff /c7]")));
    // The name in the last brackets matches handoff/c7 despite its spaces and capitals, so the
    // time of this result becomes the confirmation.
    EXPECT_EQ(read("", "c7").handoff_saved_at, "2026-01-02T07");
    // Without the conversation's key the keyed call is no hand-off.
    EXPECT_EQ(read("", std::nullopt).handoff_at, std::nullopt);
}

TEST(QueenUsageText, AsksPersonAndOptions) {
    // The last paragraph decides, so a question followed by a statement is not open. Lists of
    // options at the end are passed over to reach the question before them, even across blank
    // lines, but a list without a question asks nothing.
    const std::pair<const char*, bool> asks[] = {
        {"Shall I?", true},
        {"  Is it ok?  \n", true},
        {"I asked: ok?\n\nNow it is merged.", false},
        {"Is it this one?\n\nPick:\n- a\n- b", true},
        {"Which?\n\n1. one\n2) two\n\n* three", true},
        {"Done.\n\n- a\n- b", false},
        {"Pick:", false},
        {"Pick:\n- a\nplain", false},
        {"", false},
    };
    for (const auto& [text, want] : asks) EXPECT_EQ(asks_person(text), want) << text;
    // A bullet or a number of one or two digits, closed by a dot or a bracket, must be followed by
    // a space: "12. a" is an option, "123. a" and "1.a" are not.
    const std::pair<const char*, bool> options[] = {
        {"- a", true}, {"  * a", true}, {"+ a", true}, {"\xe2\x80\xa2 a", true}, {"12. a", true},
        {"3) a", true}, {"123. a", false}, {"-a", false}, {"1.a", false}, {"a", false},
    };
    for (const auto& [line, want] : options) EXPECT_EQ(is_options(line), want) << line;
    EXPECT_EQ(typed_text("  <pasted_content x>\n hi"), "hi");
    // Without its closing bracket the tag can't be cut off, so the text stays as it is.
    EXPECT_EQ(typed_text("<pasted_content no end"), "<pasted_content no end");
    EXPECT_EQ(wake_class("Update from Corvex\r\n- **Plan tick**\r\n"), "tick");
    EXPECT_EQ(wake_class(" Update from Corvex: mail"), "update");
    EXPECT_EQ(wake_class("update from corvex"), std::nullopt);
    // Case and outer spaces don't matter, and the tool's name must end in ctx_knowledge. The
    // action forget rules a call out, but an action that isn't a string does not; arguments that
    // can't be parsed make no hand-off.
    const std::pair<Json, bool> handoffs[] = {
        {{{"type", "text"}, {"text", "The Hand-off is WRITTEN."}}, true},
        {{{"type", "text"}, {"text", "handoff pending"}}, false},
        {{{"type", "tool_use"}, {"name", "a_ctx_knowledge"}, {"input", {{"category", " HANDOFF "}}}}, true},
        {{{"type", "tool_use"}, {"name", "a_ctx_knowledge"}, {"input", {{"category", "handoff"}, {"action", "forget"}}}}, false},
        {{{"type", "tool_use"}, {"name", "a_ctx_knowledge"}, {"input", {{"category", "handoff"}, {"action", 3}}}}, true},
        {{{"type", "tool_use"}, {"name", "ctx_call"}, {"input", {{"name", "ctx_knowledge"}, {"arguments", "{bad"}}}}, false},
        {{{"type", "tool_use"}, {"name", "a_ctx_search"}, {"input", {{"category", "handoff"}}}}, false},
    };
    for (const auto& [block, want] : handoffs) EXPECT_EQ(is_handoff(block, std::nullopt), want) << block.dump();
}

TEST(QueenUsageText, TokensReader) {
    // An object may have its keys in any order along with unknown ones; an array is read by
    // position as input, cache read, cache write and output.
    EXPECT_EQ(tokens_from_text(R"({"output":4,"input":1,"cache_read":2,"cache_write":3,"x":0})"), (Tokens{1, 2, 3, 4}));
    EXPECT_EQ(tokens_from_text("[1,2,3,4]"), (Tokens{1, 2, 3, 4}));
    // The error has to name the field that is missing, doubled or negative, or the whole struct
    // when the shape itself is wrong.
    const std::pair<const char*, const char*> bad[] = {
        {R"({"input":1,"cache_read":2,"output":4})", "cache_write"},
        {R"({"input":1,"input":1,"cache_read":2,"cache_write":3,"output":4})", "input"},
        {R"("x")", "struct Tokens"},
        {"[1,2,3]", "struct Tokens"},
        {R"({"input":-1,"cache_read":2,"cache_write":3,"output":4})", "input"},
    };
    for (const auto& [text, names] : bad) {
        auto r = tokens_from_text(text);
        ASSERT_FALSE(r) << text;
        EXPECT_NE(r.error().message.find(names), std::string::npos) << r.error().message;
    }
    EXPECT_EQ(tokens_from_json(to_json(Tokens{5, 6, 7, 8})), (Tokens{5, 6, 7, 8}));
}

}  // namespace
}  // namespace corvex::queen_usage

namespace corvex::queen_usage {
namespace {

// Needs a temporary home, because session_tokens finds local transcripts by project folder and id
// under it. The helpers above are in reach since both blocks share one unnamed namespace.
class SessionTokens : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        testing::forget_scans();
    }
    void TearDown() override {
        testing::forget_scans();
        TempHomeTest::TearDown();
    }
};

TEST_F(SessionTokens, LocalTranscriptHostFailureAndNoId) {
    const std::string id = "0123abcd-ef";
    const fs::path t = home() / ".claude/projects/-w-app" / (id + ".jsonl");
    test::write_file(t, assistant("m", "2026-01-02", 1, 2, 3, 4).dump() + "\n" +
                            assistant("m", "2026-01-02", 1, 2, 3, 4).dump() + "\n");
    EXPECT_EQ(session_tokens({"/w/app", id, std::nullopt}), (Tokens{1, 2, 3, 4}));
    // The alias "local" means the same as no host at all.
    EXPECT_EQ(session_tokens({"/w/app", id, "local"}), (Tokens{1, 2, 3, 4}));
    EXPECT_EQ(session_tokens({"/w/app", "", std::nullopt}), std::nullopt);
    EXPECT_EQ(session_tokens({"/w/app", "99999999", std::nullopt}), std::nullopt);
    // The usage view's scan (its own day and key) is read on, never reset.
    auto view = usage_for(t, "2026-01-02", std::string("c1"));
    ASSERT_TRUE(view);
    // The message adds up to 1 + 2 + 3 + 4 = 10, and a timestamp equal to since already belongs to
    // the day.
    EXPECT_EQ(view->tokens_today, 10u);
    EXPECT_EQ(session_tokens({"/w/app", id, std::nullopt}), (Tokens{1, 2, 3, 4}));
    // Equal to the earlier view, so the session_tokens call in between has not changed the day,
    // key or totals of this scan.
    EXPECT_EQ(usage_for(t, "2026-01-02", std::string("c1")), view);
    // A host that cannot be reached: none, and the line on standard error.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(session_tokens({"/w/app", id, "nohost"}), std::nullopt);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // rfind from position 0 matches only at the start, so the line must begin with this prefix.
    EXPECT_EQ(err.rfind("remote transcript nohost: ", 0), 0u) << err;
}

}  // namespace
}  // namespace corvex::queen_usage
