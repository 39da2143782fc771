/*
 * Runs merged_at and rework_at against real git repositories: a main checkout, its origin, and a
 * worktree on branch s1 that starts at the commit made. The first function tells what became of
 * the branch, and the second puts a session's worktree and holder file back. No host is passed, so
 * everything happens on this computer. The reader tests at the end need no git: they hand the
 * output of the scripts, as plain strings, to the functions that interpret it.
 */
#include "session_lifecycle/checks.hpp"

#include <gtest/gtest.h>

#include "session_lifecycle/worktree_fixture.hpp"

namespace corvex::session_lifecycle {
namespace {

namespace fs = std::filesystem;

using test::WorktreeTest;
using test::sh;
using test::write_file;

class Merged : public WorktreeTest {
protected:
    // On failure it returns an empty string, which is none of the states, so the caller's
    // comparison fails as well.
    std::string state() {
        auto s = merged_at(std::nullopt, wt().string(), kSession);
        EXPECT_TRUE(s) << s.error().message;
        return s ? *s : "";
    }
};

TEST_F(Merged, AWorktreeStillOnItsMadeCommitIsUnmoved) {
    // The made commit is itself on the base line, so a plain test for "is contained in the base"
    // would say merged for a branch on which nothing was done.
    EXPECT_EQ(state(), "unmoved");
}

TEST_F(Merged, OwnCommitsOutsideTheBaseLineAreOpen) {
    commit_in_wt("work.txt");
    EXPECT_EQ(state(), "open");
}

// Fetched from origin: the person merged the branch there.
TEST_F(Merged, ABranchMergedByAMergeCommitIsMerged) {
    commit_in_wt("work.txt");
    // --no-ff forces a merge commit, so the tip of s1 is reached through the merge and is not
    // itself a step of main. That sets this case apart from the fast-forward below.
    project->git({"merge", "-q", "--no-ff", "s1", "-m", "merge s1"});
    project->git({"push", "-q", "origin", "main"});
    // The push has already moved the tracking ref. Put back to made, the local refs alone would
    // give open.
    project->git({"update-ref", "refs/remotes/origin/main", made});  // only the fetch can tell
    EXPECT_EQ(state(), "merged");
}

TEST_F(Merged, ABranchOnlyFastForwardedAlongTheBaseLineIsUnmoved) {
    project->commit_file("other.txt", "x\n", "upstream work");
    project->git({"push", "-q", "origin", "main"});
    // s1 moves off made but has no commit of its own: its tip is now a commit of main, which must
    // not be taken for finished work.
    sh("git merge -q --ff-only main", wt());
    EXPECT_EQ(state(), "unmoved");
}

TEST_F(Merged, TheConfiguredBaseBranchWinsWhenItIsValidAndOnOrigin) {
    commit_in_wt("work.txt");
    // s1 is merged into release only and main never gets it, so the answer merged can come only
    // from the configured branch.
    sh("git branch release main && git checkout -q release && git merge -q --no-ff s1 -m m && "
       "git push -q origin release && git checkout -q main",
       proj());
    project->git({"config", "corvex.baseBranch", "release"});
    EXPECT_EQ(state(), "merged");
    // The first name is not a legal ref name, because git forbids two dots in a row; the second is
    // legal but is not on origin. Both fall back to the default base, where s1 is still open.
    for (const char* fallback : {"bad..name", "nope"}) {
        project->git({"config", "corvex.baseBranch", fallback});
        EXPECT_EQ(state(), "open") << fallback;
    }
}

TEST_F(Merged, WithoutOriginOrHolderTheStateIsUnknown) {
    commit_in_wt("work.txt");
    hold(wt(), "someone-else", made);
    EXPECT_EQ(state(), "unknown");
    // The hold is given back first, so that the missing origin is the only cause left for unknown.
    hold(wt(), kSession, made);
    project->git({"remote", "remove", "origin"});
    EXPECT_EQ(state(), "unknown");
    // A folder that does not exist is a normal answer, not an error.
    auto gone = merged_at(std::nullopt, (root() / "gone").string(), kSession);
    ASSERT_TRUE(gone);
    EXPECT_EQ(*gone, "unknown");
}

class ReworkAt : public WorktreeTest {
protected:
    // Empty paths stand for the fixture's own checkout and worktree, so an empty folder or main
    // cannot be tested through this helper.
    Status rework(const std::string& branch, const std::string& tip, const fs::path& main = {},
                  const fs::path& folder = {}) {
        return rework_at(std::nullopt, (folder.empty() ? wt() : folder).string(),
                         Rework{.main = (main.empty() ? proj() : main).string(), .branch = branch, .tip = tip,
                                .made = made},
                         kSession);
    }
    std::string on_branch() { return sh("git symbolic-ref -q --short HEAD", wt()); }
    std::string holder_text() { return test::read_file(holder(wt())); }
};

TEST_F(ReworkAt, AKeptBranchGetsItsWorktreeAndHolderBack) {
    project->git({"worktree", "remove", wt().string()});
    ASSERT_FALSE(fs::exists(wt()));
    // Removing a worktree leaves its branch in place, so no recorded tip is needed here.
    auto done = rework("s1", "");
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(on_branch(), "s1");
    auto text = holder_text();
    EXPECT_TRUE(text.starts_with("session=sess-1\nname=\napp=\npid=\npstart=\ntmux=\nat=")) << text;
    EXPECT_TRUE(text.ends_with("\nmade=" + made + "\n")) << text;
}

TEST_F(ReworkAt, AGoneBranchIsMadeAgainAtItsLastCommit) {
    const std::string tip = commit_in_wt("work.txt");
    project->git({"worktree", "remove", wt().string()});
    // The order matters: git will not delete a branch that a worktree has checked out. -D is
    // needed because the commit on s1 is merged nowhere.
    project->git({"branch", "-q", "-D", "s1"});
    auto done = rework("s1", tip);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(on_branch(), "s1");
    EXPECT_EQ(sh("git rev-parse HEAD", wt()), tip);

    project->git({"worktree", "remove", wt().string()});
    project->git({"branch", "-q", "-D", "s1"});
    auto lost = rework("s1", "");
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().message, "s1 is gone and its last commit is not recorded");
}

TEST_F(ReworkAt, AStandingFolderIsOnlyTakenOnItsOwnBranch) {
    // With the holder deleted beforehand, finding it again proves that rework wrote it.
    fs::remove(holder(wt()));
    auto same = rework("s1", "");
    ASSERT_TRUE(same) << same.error().message;
    EXPECT_TRUE(fs::exists(holder(wt())));

    fs::remove(holder(wt()));
    // The tip given would be enough to make s2, so the refusal comes from the folder standing on
    // s1. A refusal must not leave a holder behind either.
    auto other = rework("s2", made);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message, wt().string() + " is there but is not on s2");
    EXPECT_FALSE(fs::exists(holder(wt())));
}

TEST_F(ReworkAt, RefusalsNameWhatIsMissing) {
    auto no_branch = rework("", made);
    ASSERT_FALSE(no_branch);
    EXPECT_EQ(no_branch.error().message, "the session has no branch");
    auto no_main = rework("s1", made, root() / "nope");
    ASSERT_FALSE(no_main);
    EXPECT_EQ(no_main.error().message, "its main checkout " + (root() / "nope").string() + " is not there");
}

// The folder and main checkout come from the front end: on this computer
// they must be absolute and plain, or git would be pointed elsewhere.
TEST_F(ReworkAt, UnplainLocalFoldersAreRefusedBeforeAnythingRuns) {
    // With the worktree gone, the last check can show that no refused call made it again.
    project->git({"worktree", "remove", wt().string()});
    // Each row spoils one argument and leaves the other valid. The second row leads to the same
    // folder as wt() and is still refused, since it is the text of the path that is judged.
    const std::pair<std::string, std::string> cases[] = {
        {"wt", proj().string()},
        {(root() / "a" / ".." / "wt").string(), proj().string()},
        {wt().string() + "\x01", proj().string()},
        {wt().string(), "-C/tmp"},
        {wt().string(), "proj"},
    };
    for (const auto& [folder, main] : cases) {
        auto done = rework_at(std::nullopt, folder, Rework{.main = main, .branch = "s1", .tip = "", .made = made},
                              kSession);
        ASSERT_FALSE(done) << folder << " " << main;
        EXPECT_EQ(done.error().message, "invalid host or folder");
    }
    EXPECT_FALSE(fs::exists(wt()));
}

TEST(CheckReaders, MergedAnswersTakeTheFirstExactMarker) {
    // Blanks and a carriage return around a marker are ignored, but extra words are not: "@@merged
    // now" is no marker, and an answer without one reads as unknown.
    const std::pair<const char*, const char*> cases[] = {
        {"@@open\n", "open"},         {"x\n  @@merged \r\n@@open\n", "merged"},
        {"@@unmoved", "unmoved"},     {"@@unknown\n@@merged\n", "unknown"},
        {"@@merged now\n", "unknown"}, {"", "unknown"},
    };
    for (const auto& [answer, state] : cases) EXPECT_EQ(merged_answer(answer), state) << answer;
}

TEST(CheckReaders, ReworkAnswersSucceedOnOkOrNameTheLineAfterErr) {
    // An ok line wins even when an err line came before it.
    EXPECT_TRUE(rework_answer("@@err\nfirst\n@@ok\n"));
    // The reason is the line after the first err, trimmed. If nothing follows it, or there is no
    // marker at all, a fixed sentence takes its place.
    const std::pair<const char*, const char*> cases[] = {
        {"@@err\nfatal: x\nsecond\n", "fatal: x"},
        {"@@err\n", "the worktree could not be made again"},
        {"nothing\n", "the worktree could not be made again"},
        {"@@err \n  why  \n@@err\nlater\n", "why"},
    };
    for (const auto& [answer, why] : cases) {
        auto r = rework_answer(answer);
        ASSERT_FALSE(r) << answer;
        EXPECT_EQ(r.error().message, why);
    }
}

}  // namespace
}  // namespace corvex::session_lifecycle
