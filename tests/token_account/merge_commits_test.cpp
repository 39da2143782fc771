// Merge commits: the search of git's log text, real repositories with a bare
// origin, a hanging git, the cache's retry and its lock, and the whole
// operation.
#include "token_account/merge_commits.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "support/fixtures.hpp"

namespace corvex::token_account {
namespace {

namespace fs = std::filesystem;

// One entry of the log text as merge_sha_in reads it: the id, a 0x1f byte, the body, a 0x1e byte.
// The newline after 0x1e stands before the next id when entries are joined, so an id must be read
// with the white space around it dropped.
std::string record(const std::string& id, const std::string& body) { return id + "\x1f" + body + "\x1e\n"; }

// Each row is a log text, the task and optional request to look for, and the id wanted. The rows
// pin two kinds of rule: which text counts as a mention ("#12" is not found in "#123", since a
// digit follows it) and which ids are acceptable (at least seven characters, all hexadecimal).
TEST(MergeShaIn, FindsTheNewestMentioningRecord) {
    const std::string a = "aaaaaaa1111111111111111111111111111111111";
    const std::string b = "bbbbbbb2222222222222222222222222222222222";
    const struct {
        std::string log;
        std::uint64_t task;
        // Empty means that only "#" and the task number is looked for. A request counts when it is
        // "!" followed by digits, with white space around it dropped: " !34 " matches, while "34"
        // and "!" match nothing.
        std::optional<std::string> mr;
        std::optional<std::string> want;
    } rows[] = {
        {record(a, "Merge #123 into main"), 12, {}, {}},
        {record(a, "Merge #12 into main"), 12, {}, a},
        {record(a, "Merge (#12)"), 12, {}, a},
        {record(a, "Merge #12"), 12, {}, a},
        {record(a, "Merge #12x"), 12, {}, a},  // only a digit after the needle refuses it
        {record(a, "Merge x#12\n"), 12, {}, a},  // the character before is not examined
        {record(a, "#123 then #12 later"), 12, {}, a},
        {record(a, "Merge !34"), 5, std::string(" !34 "), a},
        {record(a, "Merge !345"), 5, std::string("!34"), {}},
        {record(a, "Merge 34"), 5, std::string("34"), {}},
        {record(a, "Merge !"), 5, std::string("!"), {}},
        {record(b, "#7 newer") + record(a, "#7 older"), 7, {}, b},
        {record("abc123", "#7"), 7, {}, {}},                       // six digits
        {record("abcdefg", "#7"), 7, {}, {}},                      // not hexadecimal
        {record("ABCDEF0", "#7"), 7, {}, std::string("ABCDEF0")},  // seven, upper case
        {"  \n" + record("  " + a + "  ", "#7"), 7, {}, a},       // white space around
        {a + " no separator #7\x1e", 7, {}, {}},
        {record(b, "#7 body with \x1f inside") , 7, {}, b},
        {record("x", "#7") + record(a, "#7"), 7, {}, a},  // a bad record is skipped, not the end
        {"", 7, {}, {}},
    };
    // The rows expect the first acceptable entry to win, so "newest" rests on the log listing new
    // commits first.
    for (const auto& r : rows) EXPECT_EQ(merge_sha_in(r.log, r.task, r.mr), r.want) << r.log;
}

// Times are plain seconds given by the caller, so the wait is tested without sleeping. A miss at
// 1000 holds through 1599 and has ended at 1600.
TEST(ShaCache, FoundIsKeptAndAMissWaits600Seconds) {
    ShaCache cache;
    const ShaCache::Key key{"/p", 12};
    EXPECT_EQ(cache.found(key), std::nullopt);
    EXPECT_FALSE(cache.recently_missed(key, 1000));
    cache.record_missed(key, 1000);
    EXPECT_TRUE(cache.recently_missed(key, 1000));
    EXPECT_TRUE(cache.recently_missed(key, 1599));
    EXPECT_FALSE(cache.recently_missed(key, 1600));
    // The task is part of the key: a miss for 12 says nothing about 13 in the same folder.
    EXPECT_FALSE(cache.recently_missed({"/p", 13}, 1001));
    cache.record_found(key, "abc");
    EXPECT_EQ(cache.found(key), "abc");
    EXPECT_FALSE(cache.recently_missed(key, 1001)) << "a found commit leaves the missed map";
    // Both calls must return the same object, or finds and misses would not be shared between
    // callers.
    EXPECT_EQ(&sha_cache(), &sha_cache());
    // Adding 600 to this time would overflow a signed 64-bit value. Held at the maximum instead,
    // the end of the wait still lies after INT64_MAX - 1, so the key counts as missed.
    cache.record_missed({"/q", 1}, INT64_MAX - 5);
    EXPECT_TRUE(cache.recently_missed({"/q", 1}, INT64_MAX - 1)) << "the sum saturates";
}

TEST(ShaCache, LookUpRetriesAfterTheWaitAndKeepsAFind) {
    ShaCache cache;
    int searches = 0;
    std::optional<std::string> answer;
    // Captures by reference, so changing `answer` between calls changes what the next search
    // returns, and `searches` shows whether a search ran at all.
    const auto search = [&] {
        ++searches;
        return answer;
    };
    EXPECT_EQ(cache.look_up({"/p", 1}, 1000, search), std::nullopt);
    EXPECT_EQ(cache.look_up({"/p", 1}, 1599, search), std::nullopt);
    EXPECT_EQ(searches, 1) << "no search within 600 s of a miss";
    answer = "abcdef1";
    EXPECT_EQ(cache.look_up({"/p", 1}, 1600, search), "abcdef1");
    // A search would now return nothing. Getting the old id back proves that the answer comes from
    // the cache, even long after 600 s.
    answer = std::nullopt;
    EXPECT_EQ(cache.look_up({"/p", 1}, 99999, search), "abcdef1");
    EXPECT_EQ(searches, 2) << "a found commit is never searched again";
}

TEST(ShaCache, ASearchDoesNotHoldOtherKeysAndOneKeyIsSearchedOnce) {
    ShaCache cache;
    // `started` tells the test that the first search is running; `release` lets that search end.
    // Together they fix the order of events without sleeps.
    std::promise<void> started, release;
    auto released = release.get_future().share();
    std::atomic<int> slow_searches{0};
    // The async policy is needed: a deferred task would not run until get(), and the wait for
    // `started` below would fail.
    auto slow = std::async(std::launch::async, [&] {
        return cache.look_up({"/p", 1}, 0, [&]() -> std::optional<std::string> {
            ++slow_searches;
            started.set_value();
            released.wait();
            return std::string("1234567");
        });
    });
    // From here on the first search is known to be inside its callback, so the next look-up really
    // overlaps it.
    ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // Another key answers while the first search still runs.
    EXPECT_EQ(cache.look_up({"/p", 2}, 0, [] { return std::optional<std::string>("7654321"); }), "7654321");
    // The same key waits for that search's outcome instead of searching again.
    auto same = std::async(std::launch::async, [&] {
        // This callback gives itself away if it runs: the count becomes 2.
        return cache.look_up({"/p", 1}, 0, [&]() -> std::optional<std::string> {
            ++slow_searches;
            return std::nullopt;
        });
    });
    // The second thread may not have reached look_up yet. It then finds the kept commit instead of
    // waiting for the search, and the three expectations below hold in either case.
    release.set_value();
    EXPECT_EQ(slow.get(), "1234567");
    EXPECT_EQ(same.get(), "1234567");
    EXPECT_EQ(slow_searches.load(), 1);
}

// A work repository on main, with a bare origin beside it that already holds the first commit.
// Tests add merges with merge() and push when the origin's refs should show them.
class MergeCommits : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        const char* path = ::getenv("PATH");
        auto found = process::find_program("git", path ? path : "");
        ASSERT_TRUE(found);
        // Kept so that the fake git scripts can hand over to the real program by its path; calling
        // plain "git" could start the script again.
        real_git = found->string();
        origin = root() / "origin.git";
        test::sh("git init -q --bare -b main '" + origin.string() + "'");
        repo = std::make_unique<test::GitRepo>(root() / "work");
        repo->commit_file("a.txt", "a", "start");
        repo->git({"remote", "add", "origin", origin.string()});
        // The push has to come before set-head, which needs origin/main to exist before
        // origin/HEAD can point at it.
        repo->git({"push", "-q", "origin", "main"});
        repo->git({"remote", "set-head", "origin", "main"});
    }
    // A --no-ff merge of a one-commit branch with `message`; its id.
    std::string merge(const std::string& message) {
        // A fresh number gives each merge its own branch and file, so repeated merges in one test
        // cannot conflict.
        const std::string branch = "b" + std::to_string(++branches);
        repo->git({"checkout", "-q", "-b", branch});
        repo->commit_file(branch + ".txt", branch, "work on " + branch);
        repo->git({"checkout", "-q", "main"});
        // main has not moved since the branch left it, so without --no-ff git would only move main
        // forward and there would be no merge commit to find.
        repo->git({"merge", "-q", "--no-ff", "-m", message, branch});
        return repo->git({"rev-parse", "HEAD"});
    }
    std::string folder() const { return repo->path().string(); }

    std::string real_git;
    fs::path origin;
    std::unique_ptr<test::GitRepo> repo;
    int branches = 0;
};

TEST_F(MergeCommits, NoFastForwardMergesNamingTasksAndRequests) {
    const std::string m12 = merge("Merge task #12 (login)");
    const std::string m123 = merge("Merge task #123");
    const std::string m34 = merge("Merge request !34");
    // The push also moves the local origin/main, and origin/HEAD with it, so the merges are
    // visible from the remote's refs.
    repo->git({"push", "-q", "origin", "main"});
    EXPECT_EQ(merge_sha(folder(), 12, std::nullopt), m12) << "#123 is newer but is not #12";
    EXPECT_EQ(merge_sha(folder(), 123, std::nullopt), m123);
    // No merge names #999, so this find can only come from the request "!34".
    EXPECT_EQ(merge_sha(folder(), 999, std::string("!34")), m34);
    EXPECT_EQ(merge_sha(folder(), 999, std::string("34")), std::nullopt);
    EXPECT_EQ(merge_sha(folder(), 999, std::nullopt), std::nullopt);
    EXPECT_EQ(merge_sha("", 12, std::nullopt), std::nullopt);
    EXPECT_EQ(merge_sha((root() / "missing").string(), 12, std::nullopt), std::nullopt);
    // The folder exists but holds no repository, unlike the missing path above: git can start
    // there and still fails.
    fs::create_directories(root() / "plain");
    EXPECT_EQ(merge_sha((root() / "plain").string(), 12, std::nullopt), std::nullopt) << "not a repository";
}

TEST_F(MergeCommits, WithoutOriginHeadTheOriginBranchIsSearched) {
    const std::string m = merge("Merge #41");
    repo->git({"push", "-q", "origin", "main"});
    // Deletes origin/HEAD only. origin/main stays and is the next place that holds the merge.
    repo->git({"remote", "set-head", "origin", "-d"});
    // Local main no longer holds the merge; origin/main does.
    repo->git({"reset", "-q", "--hard", "HEAD~1"});
    EXPECT_EQ(merge_sha(folder(), 41, std::nullopt), m);
    // Without a remote at all, local main is searched, and then HEAD.
    repo->git({"remote", "remove", "origin"});
    // Removing the remote dropped origin/main, and the reset took the merge off local main, which
    // HEAD follows. Branch b1 still exists, but its own commit does not mention #41.
    EXPECT_EQ(merge_sha(folder(), 41, std::nullopt), std::nullopt);
    const std::string again = merge("Merge #41 again");
    EXPECT_EQ(merge_sha(folder(), 41, std::nullopt), again);
}

// The commits are built with commit-tree from one shared tree and one shared side commit, which
// gives two parents each without 401 checkouts and merges.
TEST_F(MergeCommits, OnlyTheNewest400MergesAreRead) {
    // 401 merges made directly as commits: #1001 is the oldest of them.
    test::sh(R"(set -e
        tree=$(git rev-parse 'HEAD^{tree}'); base=$(git rev-parse HEAD)
        side=$(git commit-tree -p "$base" -m side "$tree"); head=$base
        for i in $(seq 1001 1401); do head=$(git commit-tree -p "$head" -p "$side" -m "Merge #$i" "$tree"); done
        git update-ref refs/heads/main "$head"
        git push -q origin main)",
             repo->path());
    // Counted from the newest, #1401, #1002 is the 400th merge and #1001 the 401st. Local main and
    // origin/main hold the same history, so trying another starting point cannot bring #1001 back.
    EXPECT_EQ(merge_sha(folder(), 1001, std::nullopt), std::nullopt);
    EXPECT_TRUE(merge_sha(folder(), 1002, std::nullopt));
    EXPECT_TRUE(merge_sha(folder(), 1401, std::nullopt));
}

TEST_F(MergeCommits, AHangingGitEndsAtItsLimitAndTheNextStartingPointAnswers) {
    const std::string m = merge("Merge #8");
    repo->git({"push", "-q", "origin", "main"});
    // A git that hangs once, with a child of its own, for "origin/HEAD"; the
    // fixture fails the test if that child outlives the run's group. The
    // limit is the behaviour under test, kept well above what a real git
    // run of this repository takes on a loaded machine.
    const fs::path hung = root() / "hung-once";
    // The marker file is written before the sleep, so only the first run with the argument
    // origin/HEAD hangs. Later runs see the marker and go straight to the real git, as do runs
    // with other starting points.
    fake_program("git", "#!/bin/sh\nfor a in \"$@\"; do if [ \"$a\" = origin/HEAD ] && [ ! -e '" + hung.string() +
                            "' ]; then : > '" + hung.string() + "'; sleep 600 & wait; fi; done\nexec '" + real_git +
                            "' \"$@\"\n");
    const GitLimits limits{.time = std::chrono::seconds(10), .output = 32u << 20};
    EXPECT_EQ(merge_sha(folder(), 8, std::nullopt, limits), m);
    // Without this check the test could pass with no hang at all, for instance if origin/HEAD were
    // no longer passed as an argument of its own.
    EXPECT_TRUE(fs::exists(hung)) << "the hanging run took place";
    // The next call goes on.
    EXPECT_EQ(merge_sha(folder(), 8, std::nullopt, limits), m);
}

TEST_F(MergeCommits, AnOversizedLogFailsItsStartingPoint) {
    const std::string m = merge("Merge #9");
    repo->git({"push", "-q", "origin", "main"});
    // Ten is less than the length of one full commit id, so the log is too large from every
    // starting point that holds the merge. The time limit stays generous so that size alone
    // decides.
    const GitLimits tiny{.time = std::chrono::seconds(60), .output = 10};
    EXPECT_EQ(merge_sha(folder(), 9, std::nullopt, tiny), std::nullopt);
    // The same question succeeds at once under the default limits, so merge_sha did not keep the
    // earlier failure.
    EXPECT_EQ(merge_sha(folder(), 9, std::nullopt), m);
}

TEST_F(MergeCommits, TheOperationPicksFoldersAndRetriesOnItsClock) {
    const std::string m = merge("Merge #3");
    repo->git({"push", "-q", "origin", "main"});
    const fs::path runs = root() / "git.runs";
    // Writes one line per run before handing over, so the lines in the file count the git runs.
    fake_program("git", "#!/bin/sh\necho \"$*\" >> '" + runs.string() + "'\nexec '" + real_git + "' \"$@\"\n");
    const auto run_count = [&] {
        if (!fs::exists(runs)) return 0;
        const std::string t = test::read_file(runs);
        return static_cast<int>(std::count(t.begin(), t.end(), '\n'));
    };
    fs::create_directories(root() / "plain");
    const std::string plain = (root() / "plain").string();

    ShaCache cache;
    // The operation's clock. The options hold a lambda that refers to it, so adding to `now` moves
    // time for the later calls.
    std::int64_t now = 5000;
    const AccountOptions options{.ledger = root() / "no-ledger.json", .now = [&] { return now; }, .cache = &cache, .limits = {}};
    // In order: a real folder, a folder without a repository, an id already given, no folder, and
    // task 3 again with the wrong folder.
    const std::vector<MergeReq> merges = {
        {.task = 3, .mr = std::nullopt, .sha = std::nullopt, .cwd = folder()},
        {.task = 4, .mr = std::nullopt, .sha = std::nullopt, .cwd = plain},
        {.task = 5, .mr = std::nullopt, .sha = std::string("given"), .cwd = plain},
        {.task = 6, .mr = std::nullopt, .sha = std::nullopt, .cwd = std::nullopt},
        {.task = 3, .mr = std::nullopt, .sha = std::nullopt, .cwd = plain},
    };
    auto first = to_json(account({}, merges, options));
    EXPECT_EQ(first["merges"][0]["sha"], m);
    EXPECT_EQ(first["merges"][1]["sha"], nullptr);
    EXPECT_EQ(first["merges"][2]["sha"], "given");
    EXPECT_EQ(first["merges"][3]["sha"], nullptr) << "no folder anywhere: no search";
    EXPECT_EQ(first["merges"][4]["sha"], m) << "the first request of a task names its folder";
    const int after_first = run_count();
    EXPECT_EQ(after_first, 1 + 4) << "one run found #3; the plain folder failed all four starting points";

    // The miss was recorded at 5000, so 5599 is still inside the wait and 5600, one second later,
    // is not.
    now += 599;
    auto second = to_json(account({}, merges, options));
    EXPECT_EQ(second["merges"][0]["sha"], m);
    EXPECT_EQ(run_count(), after_first) << "a find is kept, a miss waits";
    now += 1;
    (void)account({}, merges, options);
    // Only task 4 is searched again, at four runs; the find for task 3 is still served from the
    // cache, which makes nine runs in all.
    EXPECT_EQ(run_count(), after_first + 4) << "600 s after the miss the plain folder is searched again";
}

// The keys run from key-0 to key-80, so key-80 is the one past the limit. The ledger holds a
// closed row under that same key.
TEST_F(MergeCommits, EightyOneSessionsKeepTheFirstEighty) {
    std::vector<SessionIn> list;
    for (int i = 0; i < 81; ++i) {
        SessionIn s;
        s.key = "key-" + std::to_string(i);
        s.name = "#3 part " + std::to_string(i);
        // No such folder is expected to exist, so the result concerns grouping, not a found
        // commit.
        s.cwd = "/nowhere";
        list.push_back(std::move(s));
    }
    const fs::path ledger = root() / "ledger.json";
    Closed row;
    row.key = "key-80";
    row.name = "#3 closed";
    row.closed_at = 1;
    test::write_file(ledger, Json::array({to_json(row)}).dump());
    ShaCache cache;
    const AccountOptions options{.ledger = ledger, .now = {}, .cache = &cache, .limits = {}};
    const Json a = to_json(account(list, {}, options));
    EXPECT_EQ(a["sessions"].size(), 80u);
    // No merge was asked for; the single entry comes from the "#3" in the names.
    ASSERT_EQ(a["merges"].size(), 1u);
    // 80 kept sessions and one ledger row. Had the 81st session been kept, the name "#3 part 80"
    // would be listed as well.
    EXPECT_EQ(a["merges"][0]["sessions"].size(), 81u);
    EXPECT_EQ(a["merges"][0]["sessions"].back(), "#3 closed") << "the 81st counts only as its ledger row";
    EXPECT_EQ(a["merges"][0]["closed"], 1);
}

}  // namespace
}  // namespace corvex::token_account
