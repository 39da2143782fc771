/*
 * Checks fork_claude, which copies a transcript up to but not including a chosen prompt into a new
 * session's file beside it, under the new session id. The fixture points CLAUDE_CONFIG_DIR at a
 * temporary folder, transcript writes the source lines and fork runs the copy. Prompts are looked
 * up by timestamp, so the tests use lines that share one without being prompts.
 */
#include "rewind/fork.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "session_data/reader.hpp"
#include "support/fixtures.hpp"

namespace corvex::rewind {
namespace {

namespace t = corvex::test;
namespace fs = std::filesystem;

const std::string kSid = "aaaa-1111";
const std::string kNew = "bbbb-2222";

class Fork : public t::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        // Has to be set before a fork runs, since the transcript's folder is found through it; the
        // fixture holds it so that it lasts for the whole test.
        config = std::make_unique<t::ScopedEnv>("CLAUDE_CONFIG_DIR", (root() / "claude").string());
        folder = root() / "claude" / "projects" / session_data::slug("/w/p");
        fs::create_directories(folder);
    }
    void transcript(const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& l : lines) text += l + "\n";
        t::write_file(folder / (kSid + ".jsonl"), text);
    }
    // Builds the line as text to fix its field order and spacing for the exact comparison. extra
    // goes in after the session id and brings its own leading comma.
    static std::string user(const std::string& ts, const std::string& extra = "", const std::string& content = "\"hi\"") {
        return R"({"type":"user","timestamp":")" + ts + R"(","sessionId":"aaaa-1111")" + extra +
               R"(,"message":{"content":)" + content + "}}";
    }
    Result<Json> fork(const std::string& ts) { return fork_claude("/w/p", kSid, ts, kNew); }
    fs::path copy() const { return folder / (kNew + ".jsonl"); }
    std::unique_ptr<t::ScopedEnv> config;
    fs::path folder;
};

TEST_F(Fork, CopiesEverythingBeforeTheChosenPrompt) {
    // Four lines at t2 look like the chosen prompt. The meta, sidechain and tool result lines are
    // passed over; the last one matches because its isMeta is the string "true", not the boolean.
    transcript({user("t1"), R"({"type":"assistant","sessionId":"aaaa-1111", "message":{}})", "",
                R"({"type":"summary"})", "{truncated", user("t2", R"(,"isMeta":true)"),
                user("t2", R"(,"isSidechain":true)"),
                user("t2", "", R"([{"type":"tool_result","content":"x"}])"), user("t2", R"(,"isMeta":"true")"),
                user("t3")});
    auto r = fork("t2");
    ASSERT_TRUE(r) << r.error().message;
    // Seven lines are copied but 5 are counted: the summary and the cut-off line are not, and the
    // blank line is dropped.
    EXPECT_EQ(*r, (Json{{"kept", 5}}));
    // The assistant line loses its space after the comma, so parsed lines are written anew, while
    // the unreadable one is copied as it is. The replacements can use the position from the plain
    // line because the extra fields follow the id.
    EXPECT_EQ(t::read_file(copy()),
              R"({"type":"user","timestamp":"t1","sessionId":"bbbb-2222","message":{"content":"hi"}})" "\n"
              R"({"type":"assistant","sessionId":"bbbb-2222","message":{}})" "\n"
              R"({"type":"summary"})" "\n"
              "{truncated\n" +
                  user("t2", R"(,"isMeta":true)").replace(user("t2").find("aaaa"), 9, "bbbb-2222") + "\n" +
                  user("t2", R"(,"isSidechain":true)").replace(user("t2").find("aaaa"), 9, "bbbb-2222") + "\n" +
                  user("t2", "", R"([{"type":"tool_result","content":"x"}])").replace(user("t2").find("aaaa"), 9, "bbbb-2222") +
                  "\n");
    EXPECT_EQ(t::mode_of(copy()), 0600u);
    // The name is taken now: a second fork fails and leaves the copy alone.
    const std::string before = t::read_file(copy());
    EXPECT_EQ(fork("t3").error().message, "File exists");
    EXPECT_EQ(t::read_file(copy()), before);
    // No temporary file with .fork- in its name may stay behind, whether the fork succeeded or
    // failed.
    for (const auto& e : fs::directory_iterator(folder))
        EXPECT_EQ(e.path().filename().string().find(".fork-"), std::string::npos);
}

TEST_F(Fork, RefusalsAndTheFirstPrompt) {
    transcript({user("t1"), user("t1"), user("t2")});
    // Two prompts share t1 and the first one counts, so nothing comes before it and no file is
    // created.
    EXPECT_EQ(*fork("t1"), (Json{{"kept", 0}}));
    EXPECT_FALSE(fs::exists(copy()));
    EXPECT_EQ(fork("nope").error().message, "That message is not in the session's transcript any more.");
    // 65 characters are one form of bad id, a path is another; both are refused with the same
    // message.
    EXPECT_EQ(fork_claude("/w/p", kSid, "t2", std::string(65, 'a')).error().message, "bad session id");
    EXPECT_EQ(fork_claude("/w/p", kSid, "t2", "../x").error().message, "bad session id");
    EXPECT_EQ(fork_claude("/w/p", "cccc", "t2", kNew).error().message, "This session has no transcript to go back in.");
}

TEST_F(Fork, ATranscriptTooLargeOrNotAFileIsRefusedUnread) {
    const fs::path path = folder / (kSid + ".jsonl");
    // Sparse: its size is over the limit while it takes no room.
    t::write_file(path, "");
    fs::resize_file(path, kForkLimit + 1);
    auto r = fork("t1");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("larger than"), std::string::npos) << r.error().message;
    // The name must be free first, as mkfifo fails on an existing file.
    fs::remove(path);
    // A pipe in its place would block a plain read for good.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    r = fork("t1");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("not a regular file"), std::string::npos) << r.error().message;
    EXPECT_FALSE(fs::exists(copy()));
}

}  // namespace
}  // namespace corvex::rewind
