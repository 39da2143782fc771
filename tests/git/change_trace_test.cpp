/*
 * Runs the change trace code against real git repositories, an origin and a clone of it. resolve
 * picks the commit a change stands for, read_with returns the notes on that commit, and
 * present_with tells whether there is one, fetching notes from the remote if needed. The
 * NotesFetcher passed to present_with remembers past attempts and spaces out the next, so tests
 * that need control over time give it their own clock. read and present do the same work but first
 * find out whether the companion offers the feature.
 */
#include "git/change_trace.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gateway/testing.hpp"
#include "git/git_fixture.hpp"
#include "support/fake_corvex.hpp"
#include "git/runner.hpp"

namespace corvex::change_trace {
namespace {

using namespace std::chrono_literals;
using test::GitTest;

class ChangeTraceTest : public GitTest {
protected:
    void SetUp() override {
        GitTest::SetUp();
        make_origin_and_clone();
        // The clone's HEAD is also the origin's main commit at this point, so a note added on
        // either side belongs to this id.
        head = in_work({"rev-parse", "HEAD"});
    }
    // Adds a note to the origin's main commit under `ref`.
    void origin_note(const std::string& ref, const std::string& text) {
        // The text stands in single quotes in a shell command, so it must not contain one. The -c
        // options supply the identity git needs to commit a note, and -f lets a later call replace
        // an earlier note.
        test::sh("git -c user.name=N -c user.email=n@x notes --ref=" + ref + " add -f -m '" + text + "' main", origin());
    }
    std::string head;
};

TEST_F(ChangeTraceTest, BranchAndHeadRules) {
    const std::string b255(255, 'b');
    const std::string b256(256, 'b');
    // These break git's own rules for ref names or the narrower ones here: 255 bytes pass and 256
    // do not, and a letter outside ASCII is refused.
    for (const std::string& bad : {b256, std::string("feature/x.lock"), std::string("a..b"), std::string("a//b"),
                                   std::string("-x"), std::string(".x"), std::string("/x"), std::string("x/"),
                                   std::string("x."), std::string("a@{1}"), std::string("a b"), std::string("ä")}) {
        auto r = resolve(work(), bad, std::nullopt);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message, "Not a branch name: " + git::shown(bad, 80)) << bad;
    }
    for (const std::string& ok : {b255, std::string("release/1.2_rc+1")}) {
        auto r = resolve(work(), ok, std::nullopt);
        // The result has two layers: an error for bad input, and an empty value for good input
        // that matches nothing.
        ASSERT_TRUE(r) << ok;
        EXPECT_FALSE(*r);  // valid, but no such branch
    }
    // A commit id has 7 to 64 hex digits; 6 and 65 are out, and "abcdefg" fails on its last
    // letter.
    for (const std::string& bad : {std::string(6, 'a'), std::string(65, 'a'), std::string("abcdefg")})
        EXPECT_EQ(resolve(work(), std::nullopt, bad).error().message, "Not a commit id: " + bad);
    // With both values bad the branch is reported, as it is checked first.
    EXPECT_EQ(resolve(work(), std::string("a b"), std::string("xyz")).error().message, "Not a branch name: a b");
    // Text made of blanks counts as not given.
    EXPECT_EQ(resolve(work(), std::string("  "), std::string("\t")).error().message,
              "The change names no branch or commit.");
    EXPECT_EQ(resolve(root(), std::string("main"), std::nullopt).error().message, "This folder is not a git repository.");
    // Upper case digits are accepted; this checks the form, not that such a commit exists.
    EXPECT_TRUE(resolve(work(), std::nullopt, std::string(64, 'A')));
    EXPECT_EQ((*resolve(work(), std::nullopt, head.substr(0, 7)))->commit, head);
}

TEST_F(ChangeTraceTest, HeadFirstThenOriginsBranchThenTheLocalOne) {
    // Moves the local main one commit ahead of origin/main, so the two can be told apart.
    in_work({"commit", "-q", "--allow-empty", "-m", "local only"});
    const std::string local = in_work({"rev-parse", "HEAD"});
    EXPECT_EQ((*resolve(work(), std::string("main"), std::nullopt))->commit, head);  // origin/main first
    EXPECT_EQ((*resolve(work(), std::string("main"), local))->commit, local);
    // A well-formed id that the repository lacks falls back to the branch instead of failing.
    EXPECT_EQ((*resolve(work(), std::string("main"), std::string(40, 'f')))->commit, head);
    in_work({"branch", "only-here"});
    EXPECT_EQ((*resolve(work(), std::string("only-here"), std::nullopt))->commit, local);
}

TEST_F(ChangeTraceTest, ReadsLocalNotesBeforeFetchedCopies) {
    // The first argument says whether the feature is offered; false answers "unsupported" before
    // anything is looked up.
    EXPECT_EQ(read_with(false, work(), std::string("main"), std::nullopt).dump(),
              R"({"ok":false,"code":"unsupported","error":"This Corvex version has no change trace yet. It comes with a Corvex update."})");
    EXPECT_EQ(read_with(true, work(), std::string("gone"), std::nullopt).dump(),
              R"({"ok":true,"head":null,"envelope":null,"attestation":null})");
    EXPECT_EQ(read_with(true, work(), std::string("-x"), std::nullopt).dump(),
              R"({"ok":false,"error":"Not a branch name: -x"})");
    EXPECT_EQ(read_with(true, work(), std::string("main"), std::nullopt)["envelope"], nullptr);

    origin_note("refs/notes/eccp", "from origin");
    NotesFetcher fetcher;
    // The note exists just in the origin, so finding it takes a fetch. That fetch leaves a copy in
    // the clone, which is why read_with, having no fetcher, sees the note afterwards.
    EXPECT_TRUE(present_with(fetcher, true, work(), std::string("main"), std::nullopt));
    EXPECT_FALSE(present_with(fetcher, false, work(), std::string("main"), std::nullopt));
    Json doc = read_with(true, work(), std::string("main"), std::nullopt);
    EXPECT_EQ(doc.dump(), R"({"ok":true,"head":")" + head + R"(","envelope":"from origin\n","attestation":null})");

    // Now the commit has both a note under refs/notes/eccp and the fetched copy under the remote's
    // name, and the local one wins.
    in_work({"notes", "--ref=refs/notes/eccp", "add", "-m", "local copy", head});
    EXPECT_EQ(read_with(true, work(), std::nullopt, head)["envelope"], "local copy\n");
}

TEST_F(ChangeTraceTest, OfferedWhenTheCompanionListsTaskTrace) {
    // A local note makes the outcome depend on the companion's list alone, with no fetch involved.
    in_work({"notes", "--ref=refs/notes/eccp", "add", "-m", "envelope", head});
    test::FakeCorvex companion(bin(), root());
    for (bool listed : {false, true}) {
        // Keeps a capabilities answer from the round before from deciding this one.
        gateway::testing::reset();
        const Json kinds = listed ? Json{"session.cost", "task.trace"} : Json{"session.cost"};
        companion.scenario({{"cli", {{{"args", {"capabilities", "--json"}},
                                      {"json", {{"kind", "capabilities"}, {"routes", Json::array()}, {"kinds", kinds}}}}}}});
        EXPECT_EQ(offered(), listed);
        EXPECT_EQ(present(work(), std::nullopt, head), listed);
        EXPECT_EQ(read(work(), std::nullopt, head)["ok"], listed);
    }
    EXPECT_EQ(read(work(), std::nullopt, head)["envelope"], "envelope\n");
    gateway::testing::reset();
}

TEST_F(ChangeTraceTest, NoteSizeLimit) {
    // At the limit of 524288 bytes the note is returned whole; one byte more fails the entire read
    // instead of cutting the text.
    for (size_t size : {kMaxNote, kMaxNote + 1}) {
        test::write_file(root() / "note", std::string(size - 1, 'n') + "\n");  // git ends a note with a line feed
        // Passed as a file because a text this long exceeds what Linux allows for a single
        // argument.
        in_work({"notes", "--ref=refs/notes/eccp-attest", "add", "-f", "-F", (root() / "note").string(), head});
        Json doc = read_with(true, work(), std::nullopt, head);
        if (size == kMaxNote) {
            EXPECT_EQ(doc["attestation"].get<std::string>().size(), kMaxNote);
        } else {
            EXPECT_EQ(doc.dump(),
                      R"({"ok":false,"error":"The note under refs/notes/eccp-attest is larger than 524288 bytes."})");
        }
    }
}

TEST_F(ChangeTraceTest, FailedFetchesBackOffOnTheInjectedClock) {
    auto now = std::chrono::steady_clock::time_point{} + 10000s;
    // The clock reads now by reference, so moving the variable moves the fetcher's time.
    NotesFetcher fetcher([&] { return now; });
    origin_note("refs/notes/eccp", "trace");
    const std::string good_url = in_work({"remote", "get-url", "origin"});
    in_work({"remote", "set-url", "origin", (root() / "nowhere.git").string()});
    // The attempts fall at 10000, 11000 and 12000 s. Steps of 1000 s exceed the longest wait of
    // 600 s, so each round really tries and fails.
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(present_with(fetcher, true, work(), std::string("main"), std::nullopt));
        now += 1000s;
    }
    // Three failures in a row: the next fetch waits 40 s after the last attempt.
    now -= 1000s;
    // The origin works again from here, so the refusal at 12030 s is due to the wait alone; at
    // 12040 s the 40 s are over and the fetch succeeds.
    in_work({"remote", "set-url", "origin", good_url});
    now += 30s;
    EXPECT_FALSE(present_with(fetcher, true, work(), std::string("main"), std::nullopt));
    now += 10s;
    EXPECT_TRUE(present_with(fetcher, true, work(), std::string("main"), std::nullopt));

    // A second worktree of the repository shares the memory: the success
    // just now makes it wait 10 s.
    in_work({"worktree", "add", "-q", (root() / "wt2").string(), "HEAD"});
    // Deletes the fetched copy, which worktrees share, so that only a new fetch can find the note.
    // After the success at 12040 s, 12049 s is too early and 12050 s is enough.
    test::sh("git update-ref -d refs/notes/remotes/origin/eccp", work());
    now += 9s;
    EXPECT_FALSE(present_with(fetcher, true, root() / "wt2", std::string("main"), std::nullopt));
    now += 1s;
    EXPECT_TRUE(present_with(fetcher, true, root() / "wt2", std::string("main"), std::nullopt));
}

TEST(ChangeTraceWaits, DoublingUpTo600Seconds) {
    // The wait is 10 s doubled for each failure after the first: 6 failures give 320, and 7 would
    // give 640 but are capped at 600. The largest count checks that the doubling does not
    // overflow.
    const std::pair<std::uint32_t, long> cases[] = {{0, 10}, {1, 10}, {2, 20}, {3, 40}, {6, 320}, {7, 600}, {UINT32_MAX, 600}};
    for (const auto& [failures, secs] : cases) EXPECT_EQ(NotesFetcher::wait_after(failures).count(), secs) << failures;
}

TEST_F(ChangeTraceTest, NoRemoteNoFetch) {
    origin_note("refs/notes/eccp", "trace");
    // git remote rename also rewrites branch.main.remote, which is where the next check finds
    // "upstream".
    in_work({"remote", "rename", "origin", "upstream"});
    EXPECT_EQ(remote_of(work(), std::string("main")), "upstream");  // the branch's configured remote
    in_work({"config", "--unset", "branch.main.remote"});
    // With no setting for the branch and no remote called origin there is no remote to use,
    // although "upstream" still exists.
    EXPECT_EQ(remote_of(work(), std::string("main")), std::nullopt);
    NotesFetcher fetcher;
    EXPECT_FALSE(present_with(fetcher, true, work(), std::string("main"), std::nullopt));
    // No ref under refs/notes shows that nothing was fetched, not merely that nothing was
    // reported.
    EXPECT_EQ(test::sh("git for-each-ref refs/notes", work()), "");
}

}  // namespace
}  // namespace corvex::change_trace
