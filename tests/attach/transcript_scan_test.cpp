// The incremental transcript scan: small JSONL fixtures for the counters,
// the waste and the edges of reading (partial lines, shrinking files, the
// line limit, read windows).
#include "attach/gateway_usage.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "support/fixtures.hpp"

namespace corvex::gateway_usage {
namespace {

namespace fs = std::filesystem;

// Gives one JSONL line with a single tool call. The extra braces around the call make content an
// array with one object, and the closing line feed matters because a line without one is not
// scanned yet.
std::string use_line(const std::string& id, const std::string& name, const Json& input, const std::string& ts = "t",
                     bool side = false) {
    Json line = {{"type", "assistant"}, {"timestamp", ts},
                 {"message", {{"content", {{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}}}}}};
    if (side) line["isSidechain"] = true;
    return line.dump() + "\n";
}

// A result is tied to its call by id alone and names no tool, so the scan has to remember the call
// until the result comes. content may be a string or an array of text elements.
std::string result_line(const std::string& id, const Json& content, bool is_error = false, const std::string& ts = "t",
                        bool side = false) {
    Json element = {{"type", "tool_result"}, {"tool_use_id", id}, {"content", content}};
    if (is_error) element["is_error"] = true;
    Json line = {{"type", "user"}, {"timestamp", ts}, {"message", {{"content", {element}}}}};
    if (side) line["isSidechain"] = true;
    return line.dump() + "\n";
}

// scan() remembers its state by path between calls, so the fixture clears that state before and
// after each test.
class TranscriptScan : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        testing::reset();
        path = root() / "t.jsonl";
    }
    void TearDown() override {
        testing::reset();
        testing::set_window(0);
        TempHomeTest::TearDown();
    }
    void write(const std::string& text) const { test::write_file(path, text); }
    void append(const std::string& text) const {
        std::ofstream out(path, std::ios::app | std::ios::binary);
        out << text;
    }
    // Usage starts fresh on each call while the scan behind it goes on from its remembered offset,
    // so a fill after append() still counts the earlier lines.
    Usage fill(const std::string& folder = "/p/") const {
        Usage u;
        fill_from_transcript(u, path, folder);
        return u;
    }
    fs::path path;
};

TEST_F(TranscriptScan, FamiliesAndCalls) {
    struct Row {
        const char* what;
        std::string name;
        Json input;
        Counters want;
    };
    // Fixes the last two counters: nothing kept out, one call in all. A tool of another server or
    // a built-in one therefore still counts as a call, but in no family.
    auto c = [](std::uint32_t reads, std::uint32_t searches, std::uint32_t shell, std::uint32_t recalls,
                std::uint32_t edits, std::uint32_t other) {
        return Counters{reads, searches, shell, recalls, edits, other, 0, 1};
    };
    // Both spellings of the server count. For ctx_knowledge the action decides: search or none is
    // a recall, remember falls to other. ctx_call is counted as the tool it wraps, so
    // ctx_knowledge with forget lands in other, as an unknown gateway tool does.
    const Row rows[] = {
        {"read", "mcp__cor-vex__ctx_read", {{"path", "a"}}, c(1, 0, 0, 0, 0, 0)},
        {"search", "mcp__corvex__ctx_semantic_search", Json::object(), c(0, 1, 0, 0, 0, 0)},
        {"shell", "mcp__cor-vex__ctx_execute", Json::object(), c(0, 0, 1, 0, 0, 0)},
        {"edit", "mcp__cor-vex__ctx_patch", Json::object(), c(0, 0, 0, 0, 1, 0)},
        {"knowledge search", "mcp__cor-vex__ctx_knowledge", {{"action", "search"}}, c(0, 0, 0, 1, 0, 0)},
        {"knowledge bare", "mcp__cor-vex__ctx_knowledge", Json::object(), c(0, 0, 0, 1, 0, 0)},
        {"knowledge remember", "mcp__cor-vex__ctx_knowledge", {{"action", "remember"}}, c(0, 0, 0, 0, 0, 1)},
        {"session restore", "mcp__cor-vex__ctx_session", {{"action", "restore"}}, c(0, 0, 0, 1, 0, 0)},
        {"session save", "mcp__cor-vex__ctx_session", {{"action", "save"}}, c(0, 0, 0, 0, 0, 1)},
        {"agent diary", "mcp__cor-vex__ctx_agent", {{"action", "recall_diary"}}, c(0, 0, 0, 1, 0, 0)},
        {"call search", "mcp__cor-vex__ctx_call", {{"name", "ctx_search"}, {"arguments", {{"q", "x"}}}}, c(0, 1, 0, 0, 0, 0)},
        {"call knowledge", "mcp__cor-vex__ctx_call", {{"name", "ctx_knowledge"}, {"arguments", {{"action", "forget"}}}}, c(0, 0, 0, 0, 0, 1)},
        {"unknown gateway tool", "mcp__cor-vex__ctx_new", Json::object(), c(0, 0, 0, 0, 0, 1)},
        {"other server", "mcp__other__ctx_read", Json::object(), c(0, 0, 0, 0, 0, 0)},
        {"built-in", "Read", {{"file_path", "/x"}}, c(0, 0, 0, 0, 0, 0)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Every row writes the same path, so without this a row could go on from the offset and
        // counters of the row before.
        testing::reset();
        write(use_line("1", r.name, r.input));
        auto s = scan(path, "/p");
        ASSERT_TRUE(s);
        EXPECT_EQ(s->counters, r.want);
    }
}

TEST_F(TranscriptScan, WholeReadsEditsAndRereads) {
    const Json read_a = {{"file_path", "./src/a.rs"}};
    std::string text;
    for (int i = 0; i < 3; ++i) text += use_line("r" + std::to_string(i), "Read", read_a, "2026-01-0" + std::to_string(i + 1));
    write(text);
    EXPECT_TRUE(fill().waste.empty()) << "three whole reads are no waste";

    append(use_line("r3", "mcp__cor-vex__ctx_read", {{"path", "/p/src/a.rs"}, {"mode", "full"}}, "2026-01-04"));
    Usage u = fill();
    ASSERT_EQ(u.waste.size(), 1u);
    EXPECT_EQ(to_json(u.waste[0]).dump(), R"({"kind":"reread","target":"/p/src/a.rs","count":4,"ts":"2026-01-04"})");

    // Reads that are not whole: an offset of 0, a line window, a "lines" mode.
    append(use_line("r4", "mcp__cor-vex__ctx_read", {{"path", "src/a.rs"}, {"offset", 0}}));
    append(use_line("r5", "Read", {{"file_path", "src/a.rs"}, {"limit", 5}}));
    append(use_line("r6", "mcp__cor-vex__ctx_read", {{"path", "src/a.rs"}, {"mode", "lines"}}));
    append(use_line("r7", "Read", {{"file_path", "src/a.rs"}, {"offset", nullptr}}));  // null counts as absent
    u = fill();
    ASSERT_EQ(u.waste.size(), 1u);
    // Of the four reads added, only the one with the null offset is whole: 4 + 1 = 5.
    EXPECT_EQ(u.waste[0].count, 5u);
    // Only gateway reads count here: r3, r4 and r6. The built-in Read adds to the reread count but
    // not to this counter.
    EXPECT_EQ(u.counters.reads, 3u);

    // An edit starts the count again, whatever way it names the file.
    append(use_line("e", "mcp__cor-vex__ctx_edit", {{"ops", {{{"path", "././src/a.rs"}}}}}));
    EXPECT_TRUE(fill().waste.empty());
}

TEST_F(TranscriptScan, HomePathsAndPathLists) {
    std::string text;
    // Each call names two files, so four calls give each of them a count of 4. Mode auto counts as
    // a whole read.
    for (int i = 0; i < 4; ++i)
        text += use_line(std::to_string(i), "mcp__cor-vex__ctx_read", {{"paths", {"~/x", "/abs/y"}}, {"mode", "auto"}});
    write(text);
    const Usage u = fill("/p");
    ASSERT_EQ(u.waste.size(), 2u);
    std::vector<std::string> targets = {u.waste[0].target, u.waste[1].target};
    // Both entries carry the same time, so the test does not rely on their order.
    std::sort(targets.begin(), targets.end());
    EXPECT_EQ(targets, (std::vector<std::string>{"/abs/y", home().string() + "/x"}));
}

TEST_F(TranscriptScan, FailingCommands) {
    struct Row {
        const char* what;
        Json content;
        bool is_error;
        bool fails;
    };
    // A failure is a complete exit mark with a code other than a lone 0, or is_error; 00 fails
    // though its number is zero. A malformed mark does not end the search: [exit:x] is passed over
    // and [exit:2] is found.
    const Row rows[] = {
        {"exit 1", "out\n[exit:1]", false, true},
        {"exit 127 in a list", Json::array({{{"type", "text"}, {"text", "a"}}, {{"text", "[exit:127]"}}}), false, true},
        {"exit 00", "[exit:00]", false, true},
        {"exit 0", "[exit:0]", false, false},
        {"a space", "[exit: 1]", false, false},
        {"no bracket", "[exit:1", false, false},
        {"later mark", "[exit:x] then [exit:2]", false, true},
        {"is_error", "fine", true, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        testing::reset();
        std::string text;
        for (int i = 0; i < 3; ++i) {
            const std::string id = "c" + std::to_string(i);
            // The target becomes the first line of the command without the blanks around it: make
            // test.
            text += use_line(id, "Bash", {{"command", "  make test\r\nsecond line"}}, "2026-02-0" + std::to_string(i + 1));
            text += result_line(id, r.content, r.is_error, "2026-02-0" + std::to_string(i + 1));
        }
        write(text);
        const Usage u = fill();
        if (r.fails) {
            ASSERT_EQ(u.waste.size(), 1u);
            EXPECT_EQ(to_json(u.waste[0]).dump(), R"({"kind":"failing","target":"make test","count":3,"ts":"2026-02-03"})");
        } else {
            EXPECT_TRUE(u.waste.empty());
        }
    }
    // A success clears the count.
    testing::reset();
    std::string text;
    for (int i = 0; i < 2; ++i) text += use_line("f" + std::to_string(i), "mcp__cor-vex__ctx_shell", {{"command", "ls"}}) + result_line("f" + std::to_string(i), "[exit:2]");
    // Two failures, a success, one more failure: three in all, but only one since the success,
    // which is too few.
    text += use_line("ok", "mcp__cor-vex__shell", {{"command", "ls"}}) + result_line("ok", "done");
    text += use_line("f3", "Bash", {{"command", "ls"}}) + result_line("f3", "[exit:2]");
    write(text);
    EXPECT_TRUE(fill().waste.empty());
}

TEST_F(TranscriptScan, KeptOutSideChainsAndUnknownResults) {
    std::string text = use_line("g", "mcp__cor-vex__ctx_read", {{"path", "a"}}) + result_line("g", "[Firewalled 3 files]");
    text += use_line("h", "mcp__cor-vex__ctx_search", Json::object()) +
            result_line("h", Json::array({{{"text", "see ctx_expand(id=4)"}}}));
    text += use_line("s", "Bash", {{"command", "false"}}, "t", true);  // a side chain counts nothing
    text += use_line("b", "Bash", {{"command", "false"}});
    for (int i = 0; i < 3; ++i) text += result_line("b", "[exit:1]", false, "t", true);  // nor resolves a call
    text += result_line("never-asked", "[Firewalled x]");
    write(text);
    const Usage u = fill();
    // g counts by its Firewalled text, h by its ctx_expand hint. The result for never-asked has
    // the first text too, but no call is waiting for it, so it adds nothing.
    EXPECT_EQ(u.counters.kept_out, 2u);
    EXPECT_EQ(u.counters.all_calls, 3u);
    EXPECT_TRUE(u.waste.empty());
    auto cached = testing::cached(path);
    ASSERT_TRUE(cached);
    // A single failure of b would give no waste either, so the call still waiting is what shows
    // that the side-chain results were ignored.
    EXPECT_EQ(cached->pending.count("b"), 1u);
}

TEST_F(TranscriptScan, ManyPendingCallsAreForgotten) {
    std::string text;
    // 0 to 400 makes 401 calls without a result. The map is empty afterwards, so it is cleared as
    // a whole at the last call and not trimmed by its oldest entries; the counters survive.
    for (int i = 0; i <= 400; ++i) text += use_line("p" + std::to_string(i), "Bash", {{"command", "x"}});
    write(text);
    auto s = scan(path, "/p");
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->pending.empty());
    EXPECT_EQ(s->counters.all_calls, 401u);
}

TEST_F(TranscriptScan, EmptyPartialAndShrinkingFiles) {
    write("");
    auto s = scan(path, "/p");
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, Scan{});
    EXPECT_FALSE(testing::cached(path)) << "an empty file leaves no entry";
    Usage u = fill();
    EXPECT_TRUE(u.found);
    EXPECT_EQ(to_json(u).dump(),
              R"({"found":true,"reads":0,"searches":0,"shell":0,"recalls":0,"edits":0,"other":0,"kept_out":0,)"
              R"("all_calls":0,"saved":null,"original":null,"cv_ids":[],"waste":[],"stats":"","stats_why":null})");

    const std::string first = use_line("1", "mcp__cor-vex__ctx_read", {{"path", "a"}});
    std::string second = use_line("2", "mcp__cor-vex__ctx_glob", Json::object());
    second.pop_back();
    write(first + second);  // the last line has no line feed yet
    s = scan(path, "/p");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->counters.all_calls, 1u);
    // The offset stops after the last complete line, so the partial one is read again once it is
    // finished.
    EXPECT_EQ(s->offset, first.size());
    EXPECT_EQ(*scan(path, "/p"), *s) << "scanning again without growth";
    append("\r\n");
    s = scan(path, "/p");
    EXPECT_EQ(s->counters.searches, 1u);
    EXPECT_EQ(s->offset, first.size() + second.size() + 2);

    write(use_line("3", "mcp__cor-vex__ctx_tree", Json::object()));  // shorter: from the start
    s = scan(path, "/p");
    ASSERT_TRUE(s);
    // Only the new file's one call is left, with ctx_tree counted as a search. Counters kept from
    // before would show three calls.
    EXPECT_EQ(s->counters, (Counters{0, 1, 0, 0, 0, 0, 0, 1}));

    EXPECT_FALSE(scan(root() / "missing.jsonl", "/p"));
    fs::create_symlink(path, root() / "link.jsonl");
    EXPECT_FALSE(scan(root() / "link.jsonl", "/p")) << "a link is not followed";
    Usage untouched;
    fill_from_transcript(untouched, root() / "missing.jsonl", "/p");
    EXPECT_FALSE(untouched.found);
}

// A tool-call line of exactly `size` bytes (without its line feed).
std::string line_of(std::size_t size, const std::string& id) {
    Json line = {{"message", {{"content", {{{"type", "tool_use"}, {"id", id}, {"name", "mcp__cor-vex__ctx_tree"}}}}}}, {"pad", ""}};
    // Measures the line with an empty pad, then fills the gap with x, one byte each. size must be
    // at least bare, since the subtraction is unsigned and would wrap.
    const std::size_t bare = line.dump().size();
    line["pad"] = std::string(size - bare, 'x');
    std::string text = line.dump();
    EXPECT_EQ(text.size(), size);
    return text;
}

TEST_F(TranscriptScan, TheLineLimitInAnyReadWindow) {
    // The limit is on the text without its line ending: kMaxLine bytes pass, also with a carriage
    // return after them, while kMaxLine + 1 and three times the limit are dropped.
    const std::string text = line_of(kMaxLine, "at-limit") + "\n" + line_of(kMaxLine + 1, "over") + "\n" +
                             line_of(kMaxLine, "crlf") + "\r\n" + line_of(3 * kMaxLine, "far-over") + "\n" +
                             use_line("last", "mcp__cor-vex__ctx_glob", Json::object());
    write(text);
    // Small windows split a line over many reads; the largest just holds a line at the limit with
    // its line feed. The result must not depend on the size.
    for (std::size_t window : {std::size_t{0}, std::size_t{7}, std::size_t{4096}, kMaxLine + 1}) {
        SCOPED_TRACE(window);
        testing::reset();
        testing::set_window(window);
        auto s = scan(path, "/p");
        ASSERT_TRUE(s);
        EXPECT_EQ(s->counters.searches, 3u) << "the line at the limit, the one with a carriage return and the last";
        EXPECT_EQ(s->counters.all_calls, 3u);
        EXPECT_EQ(s->pending.count("over"), 0u);
        // Dropped lines are still passed over, so the next scan does not meet them again.
        EXPECT_EQ(s->offset, text.size());
    }
}

TEST_F(TranscriptScan, WasteLatestFirst) {
    std::string text;
    for (int i = 0; i < 4; ++i) text += use_line("a" + std::to_string(i), "Read", {{"file_path", "/a"}}, "2026-03-01");
    for (int i = 0; i < 3; ++i)
        text += use_line("c" + std::to_string(i), "Bash", {{"command", "x"}}, "2026-03-05") +
                result_line("c" + std::to_string(i), "[exit:1]", false, "2026-03-05");
    for (int i = 0; i < 4; ++i) text += use_line("b" + std::to_string(i), "Read", {{"file_path", "/b"}}, "2026-03-09");
    write(text);
    const Usage u = fill();
    // Rereads and failing commands share one list, ordered by their latest time: 03-09, 03-05,
    // 03-01. Four whole reads or three failures are enough for an entry.
    ASSERT_EQ(u.waste.size(), 3u);
    EXPECT_EQ(u.waste[0].target, "/b");
    EXPECT_EQ(u.waste[1].target, "x");
    EXPECT_EQ(u.waste[2].target, "/a");
}

}  // namespace
}  // namespace corvex::gateway_usage
