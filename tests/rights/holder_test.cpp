/*
 * Checks the scripts that close or release a worktree, first as text and answers, then with the
 * release script run by bash on a real worktree.
 */
#include "rights/holder.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "session_lifecycle/runner.hpp"
#include "session_lifecycle/worktree_fixture.hpp"

namespace corvex::rights {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;

// A marker must fill its line, so "@@kept it" is none. The line after it, trimmed of blanks and a
// carriage return, is the branch or the reason, and empty if missing. No marker at all reads as
// not removed.
TEST(HolderScripts, TheCloseAnswerIsDecidedByItsFirstMarker) {
    struct Case {
        const char* answer;
        Closed closed;
    };
    const Case cases[] = {
        {"@@removed\ns1\n@@build\n/w\n/w/.git\n", {true, "s1", ""}},
        {"@@removed\r\n  s1  \r\n@@branch-kept\n", {true, "s1", ""}},
        {"noise\n@@kept\nit is not on a branch\n@@removed\nx\n", {false, "", "it is not on a branch"}},
        {"@@kept", {false, "", ""}},
        {"@@removed\n", {true, "", ""}},
        {"", {false, "", ""}},
        {"@@kept it\n", {false, "", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(close_answer(c.answer), c.closed) << c.answer;
    EXPECT_EQ(Closed{}.to_json().dump(), R"({"removed":false,"branch":"","kept":""})");
}

// The folder goes in as ready shell text, so the caller must quote it; the session is stripped of
// its line break and quoted here.
TEST(HolderScripts, TheFirstLineQuotesTheHolderValue) {
    EXPECT_TRUE(release_script("'/w'", "it's\nme", true).starts_with("d='/w'; hs='it'\\''sme'; drop=1\n"));
    EXPECT_TRUE(close_script("\"$d0\"", "s").starts_with("d=\"$d0\"; hs='s'; kb=0\n"));
    EXPECT_TRUE(close_script_keep("'/w'", "s", true).starts_with("d='/w'; hs='s'; kb=1\n"));
}

class Release : public test::WorktreeTest {
protected:
    std::string release(bool drop) {
        auto answer = session_lifecycle::bash(release_script(session_lifecycle::q(wt().string()), kSession, drop), 30s);
        EXPECT_TRUE(answer) << answer.error();
        return answer ? *answer : "";
    }
};

// Dropping takes only a worktree the session made and never changed.
TEST_F(Release, DropRemovesAnUntouchedWorktreeWithItsBranch) {
    auto answer = release(true);
    EXPECT_EQ(answer, "@@released\n@@dropped\n@@build\n" + fs::canonical(root()).string() + "/wt\n" +
                          fs::canonical(proj()).string() + "/.git\n");
    EXPECT_FALSE(fs::exists(wt()));
    EXPECT_FALSE(branch_exists("s1"));
}

// The commit blocks the drop, but the session's own holder still goes. With another session's
// holder the script prints nothing and leaves the file alone.
TEST_F(Release, AChangedWorktreeOrOneOfAnotherSessionStays) {
    commit_in_wt("work.txt");
    EXPECT_EQ(release(true), "@@released\n");
    EXPECT_TRUE(fs::exists(wt()));
    EXPECT_FALSE(fs::exists(holder(wt())));

    hold(wt(), "someone-else", made);
    EXPECT_EQ(release(true), "");
    EXPECT_TRUE(fs::exists(holder(wt())));
}

}  // namespace
}  // namespace corvex::rights
