/*
 * Covers the index of tool results kept for a transcript, and the fetching of one result's full
 * text. The tests append calls and results to a file, and handles_at() pairs them by id, keeping
 * the results that are large or that name an archive. Scanning carries on as the file grows, so
 * when lines are written relative to the calls of ids() matters in several tests. Summaries,
 * archive ids and archive folders are also checked directly, without a transcript.
 */
#include "session_data/tool_results.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "transcript_fixture.hpp"

namespace corvex::tool_results {
namespace {

using test::line;

std::string call(const std::string& id, const Json& input = {{"command", "cat big.log"}}, const std::string& name = "Bash") {
    return line("assistant", "a-" + id, Json::array({{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}}));
}

// The uuid includes the text length, so two results of different length for the same call are
// separate messages. The error key is left out unless it is set.
std::string result(const std::string& id, const std::string& text, bool error = false, const std::string& ts = "t") {
    Json block = {{"type", "tool_result"}, {"tool_use_id", id}, {"content", text}};
    if (error) block["is_error"] = true;
    return line("user", "r-" + id + "-" + std::to_string(text.size()), Json::array({block}), ts);
}

class ToolResults : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        file = root() / "t.jsonl";
        test::write_file(file, "");
    }
    // Appending leaves the earlier bytes alone, as a growing transcript does. Binary mode keeps
    // line feeds and offsets as written.
    void add(const std::string& text) {
        std::ofstream out(file, std::ios::app | std::ios::binary);
        out << text;
    }
    std::vector<std::string> ids() {
        std::vector<std::string> out;
        for (const auto& h : handles_at(file)) out.push_back(h.id);
        return out;
    }
    fs::path file;
};

TEST_F(ToolResults, NotableResults) {
    // 4096 bytes is the smallest size that counts as large, and the next result, one byte shorter,
    // is left out. The 29-byte one gets in because it names an archive. The last is large but has
    // no call to take a tool name from, so it makes no handle.
    add(call("big") + result("big", std::string(4096, 'x'), false, "ts1"));
    add(call("small") + result("small", std::string(4095, 'x')));
    add(call("archived") + result("archived", "short, see ctx_expand id=abcd"));
    add(result("unknown", std::string(5000, 'x')));
    auto handles = handles_at(file);
    ASSERT_EQ(handles.size(), 2u);
    EXPECT_EQ(to_json(handles[0]).dump(),
              Json({{"id", "big"}, {"tool", "Bash"}, {"arg", "cat big.log"}, {"size", 4096}, {"summary", std::string(139, 'x') + "…"},
                    {"ts", "ts1"}, {"archive", nullptr}, {"error", false}})
                  .dump());
    EXPECT_EQ(handles[1].archive, "abcd");
    EXPECT_EQ(handles[1].size, 29u);
}

TEST_F(ToolResults, SummariesSkipFramingLines) {
    // A line of 140 characters is kept whole. One of 141 is cut to 139 plus the ellipsis, which
    // again makes 140.
    EXPECT_EQ(summary(std::string(140, 's')), std::string(140, 's'));
    EXPECT_EQ(summary(std::string(141, 's')), std::string(139, 's') + "…");
    // The summary is the first line that is neither blank nor framing. "Full: read" counts as
    // framing only with that exact spacing and word, so the next two cases keep their first line.
    EXPECT_EQ(summary("\n  --- head ---\nFull: read /tmp/x\nreal line\n"), "real line");
    EXPECT_EQ(summary("Full: other words\nnext"), "Full: other words");
    EXPECT_EQ(summary("Full:read x\nnext"), "Full:read x");
    EXPECT_EQ(summary("[Original available: 9 KB]\nSearch:  ctx_expand(id=x)\nbody"), "body");
    // When nothing but framing is left, the summary is empty and does not fall back to the framing
    // line.
    EXPECT_EQ(summary("--- tail ---\n"), "");
    EXPECT_EQ(summary("export GITHUB_TOKEN=abcdef123"), "export GITHUB_TOKEN=[redacted]");
}

TEST_F(ToolResults, ArchiveIds) {
    // Three characters are too few for an id, while four are accepted elsewhere in these tests. A
    // candidate of 65 is too long, and the search then goes on to the next mention in the text.
    EXPECT_EQ(archive_id("ctx_expand id=abc\""), std::nullopt);
    EXPECT_EQ(archive_id("ctx_expand id=abcd1_-Z rest"), "abcd1_-Z");
    EXPECT_EQ(archive_id("ctx_expand id=" + std::string(65, 'a') + " then ctx_expand id=good1"), "good1");
    EXPECT_EQ(archive_id("ctx_expand(id=\"q1234\")"), "q1234");
    EXPECT_EQ(archive_id("ctx_expand(id=r1234)"), "r1234");
    // A plausible id without the ctx_expand marker in front of it is not picked up.
    EXPECT_EQ(archive_id(std::string(64, 'a')), std::nullopt);
}

TEST_F(ToolResults, TheLimitPushesOutTheOldestAndTheSameIdMovesToTheEnd) {
    // The 201 results run from c0 to c200, one more than the list holds, so c0 drops out. Its text
    // is still in the file, but it can no longer be fetched.
    for (int i = 0; i < 201; ++i) add(call("c" + std::to_string(i)) + result("c" + std::to_string(i), "ctx_expand id=arch" + std::to_string(i)));
    auto list = ids();
    ASSERT_EQ(list.size(), 200u);
    EXPECT_EQ(list.front(), "c1");
    EXPECT_FALSE(full_at(file, "c0", true));
    EXPECT_TRUE(full_at(file, "c1", true));

    // A repeated id replaces its old entry and takes the newest place, so it appears once, with
    // the later archive id.
    add(call("c5") + result("c5", "ctx_expand id=again"));
    list = ids();
    EXPECT_EQ(list.back(), "c5");
    EXPECT_EQ(std::count(list.begin(), list.end(), "c5"), 1);
    EXPECT_EQ(handles_at(file).back().archive, "again");
}

TEST_F(ToolResults, AnUnfinishedLineWaitsForItsLineFeed) {
    add(call("x"));
    std::string last = result("x", std::string(5000, 'y'));
    // Without its line feed the line is already complete JSON, yet it must wait. The scan may not
    // move past it either, or the line feed added later would come too late for the result to be
    // found.
    last.pop_back();
    add(last);
    EXPECT_TRUE(ids().empty());
    add("\n");
    EXPECT_EQ(ids(), (std::vector<std::string>{"x"}));
}

TEST_F(ToolResults, AShorterFileIsScannedAgain) {
    add(call("a") + result("a", std::string(5000, 'a')));
    EXPECT_EQ(ids(), (std::vector<std::string>{"a"}));
    // The new content is 500 bytes shorter, which shows that the file was replaced. Everything
    // known from before, including "a", has to go.
    test::write_file(file, call("b") + result("b", std::string(4500, 'b')));
    EXPECT_EQ(ids(), (std::vector<std::string>{"b"}));
}

TEST_F(ToolResults, GrowthBeyond32MiBIsReadFromItsEnd) {
    add(call("early"));
    // The filler exceeds the 32 MiB limit by itself, so reading starts inside it and meets the
    // result of "early" without its call.
    add(test::filler(33u << 20, 1));
    add(result("early", std::string(5000, 'e')));
    add(call("late") + result("late", std::string(5000, 'l')));
    // The early call lies before the last 32 MiB: its result makes no handle.
    EXPECT_EQ(ids(), (std::vector<std::string>{"late"}));
}

TEST_F(ToolResults, FullTexts) {
    // The two-byte letter sits across the 2 MiB mark. The cut falls before it, at 2 MiB minus one
    // byte, so that the text stays valid UTF-8.
    const std::string big = std::string((2u << 20) - 1, 'a') + "é" + "tail";
    add(call("f") + result("f", big));
    add(call("g") + result("g", std::string(5000, 'g') + "\r"));
    // No listing comes before this, so full_at() has to bring the index up to date by itself.
    auto full = full_at(file, "f", true);
    ASSERT_TRUE(full);
    EXPECT_TRUE(full->truncated);
    EXPECT_EQ(full->text.size(), (2u << 20) - 1);
    EXPECT_EQ(to_json(Full{"x", false}).dump(), R"({"text":"x","truncated":false,"source":"transcript"})");
    auto g = full_at(file, "g", true);
    ASSERT_TRUE(g);
    EXPECT_FALSE(g->truncated);
    // The trailing carriage return belongs to the result and must survive, with no trimming as in
    // summaries.
    EXPECT_EQ(g->text, std::string(5000, 'g') + "\r");
    EXPECT_FALSE(full_at(file, "nope", true));
}

TEST_F(ToolResults, ArchiveRootsByHomeAndXdgOnly) {
    {
        test::ScopedEnv data("COR_VEX_DATA_DIR", "/opt/cv");
        // A set data folder replaces the default roots and is not added to them.
        EXPECT_EQ(archive_roots(), (std::vector<fs::path>{"/opt/cv/archives"}));
    }
    test::ScopedEnv data("COR_VEX_DATA_DIR", std::nullopt);
    test::ScopedEnv config("XDG_CONFIG_HOME", "relative");
    test::ScopedEnv profile("USERPROFILE", "/should/not/count");
    // A relative XDG folder is left out; USERPROFILE is not a home here.
    EXPECT_EQ(archive_roots(), (std::vector<fs::path>{home() / ".cor-vex" / "archives",
                                                      data_home() / "cor-vex" / "archives"}));
}

TEST_F(ToolResults, TranscriptOfASession) {
    test::write_file(home() / ".claude/projects/-w/abc.jsonl", "");
    auto here = transcript("/w", "abc", std::string("local"));
    ASSERT_TRUE(here);
    // The second member of the pair is true for a file on this computer, and the tests above pass
    // the same value to full_at().
    EXPECT_TRUE(here->second);
    EXPECT_FALSE(transcript("/w", "abc", std::string("box")));
}

}  // namespace
}  // namespace corvex::tool_results
