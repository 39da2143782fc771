// The watcher's cycles with an injected clock and canned rounds, the thread
// itself, the reports for the tick and the same-work cache.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <mutex>
#include <thread>

#include "host_moves/host_sync.hpp"
#include "platform/off_main.hpp"
#include "platform/process.hpp"

namespace corvex::host_sync::watcher_test {
namespace {

using namespace std::chrono_literals;

// This test binary doubles as a program that starts the watcher and exits
// through the ordinary exit (static state destroyed), with the watcher
// sleeping or in the middle of a round.
int run_exit_role() {
    const char* role = std::getenv("CORVEX_TEST_SYNC_EXIT");
    // Without the variable this returns and the test run goes on as usual; with it set, the
    // function never returns, because every later path ends in std::exit.
    if (!role) return 0;
    const std::string r = role;
    static std::atomic<bool> in_round{false};
    // Installed before set_targets so the first round already uses it. The flag is static, so the
    // lambda captures nothing and can still be called by the watcher thread while this thread is
    // exiting.
    testing::set_watch(1ms, [](const std::string&, const std::vector<std::string>&, bool) -> std::expected<HostRep, std::string> {
        in_round = true;
        return HostRep{};
    });
    // This starts the thread. The spin below holds the exit back until a round has begun, so the
    // process is sure to end with a watcher that has really run.
    set_targets({Target{"h1", "Box", "/w/repo", "~/src/repo"}});
    while (!in_round.load()) std::this_thread::yield();
    // Any value but "quit" goes straight to the exit with the watcher still running.
    if (r == "quit") stop_watcher();
    std::exit(0);
}
// The initializer runs before main, so in the child process no test starts. A and B below are not
// constructed yet at this point, so the role must not use them.
[[maybe_unused]] const int g_exit_role = run_exit_role();

// Forty hex digits, the length of a full SHA-1 commit id. Two distinct values are enough to show a
// head that stayed and one that moved.
const std::string A(40, 'a');
const std::string B(40, 'b');

// Time stands still at base until a test changes seconds, so limits can be checked to the exact
// second. The offset is atomic because the clock may be read from another thread.
struct FakeClock {
    Time base = Clock::now();
    std::atomic<std::int64_t> seconds{0};
    FakeClock() {
        // The lambda keeps a pointer to this object, so the clock must be taken out again before
        // the object dies, which the destructor does.
        testing::set_clock([this] { return base + std::chrono::seconds(seconds.load()); });
    }
    ~FakeClock() { testing::set_clock({}); }
    // Counts from base, not from the current offset: at(60) is the same moment whatever seconds
    // holds, which lets a test name an earlier or later time.
    Time at(std::int64_t s) const { return base + std::chrono::seconds(s); }
};

Target target(std::string alias, std::string remote_root) {
    return Target{std::move(alias), "Box", "/w/repo", std::move(remote_root)};
}

// Puts the state in place as if a watcher ran, but starts no thread, so the test drives
// watcher_cycle itself and reads the results without a race.
void set_shared_targets(std::vector<Target> targets) {
    auto lock = shared().lock();
    ASSERT_TRUE(lock);
    **lock = Shared{};
    (*lock)->targets = std::move(targets);
    (*lock)->running = true;
}

// Passing nullopt for dirty or busy stands for a round that did not find them out, which differs
// from a stored false.
Row row(std::string path, std::string head, std::optional<bool> dirty, std::optional<bool> busy) {
    Row r;
    r.root = "~/src/repo";
    r.path = std::move(path);
    r.branch = "feat/x";
    r.head = std::move(head);
    r.dirty = dirty;
    r.busy = busy;
    return r;
}

// Records each round and answers it from the test's own function. The function from fn() points
// back to this object, so no watcher may outlive it.
struct Rounds {
    struct Call {
        std::string alias;
        std::vector<std::string> folders;
        bool fetch;
    };
    // Guards calls, which the watcher thread appends to while the test reads. Tests that run the
    // cycle on their own thread read calls directly.
    std::mutex mutex;
    std::vector<Call> calls;
    std::function<std::expected<HostRep, std::string>(const Call&)> answer = [](const Call&) { return HostRep{}; };

    RoundFn fn() {
        return [this](const std::string& alias, const std::vector<std::string>& folders, bool fetch) {
            Call c{alias, folders, fetch};
            {
                // Held for the append alone. The answer runs after the release, so a slow answer
                // does not block count() or at() in the test.
                std::lock_guard lock(mutex);
                calls.push_back(c);
            }
            return answer(c);
        };
    }
    // Returns a copy, since a later push_back may move the vector's elements once the lock is
    // released.
    Call at(std::size_t i) {
        std::lock_guard lock(mutex);
        return calls.at(i);
    }
    Call last() {
        std::lock_guard lock(mutex);
        // Needs at least one recorded call; back() on an empty vector is undefined, so wait on
        // count() first.
        return calls.back();
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
};

// Every test starts from a fresh process's state and ends its watcher before
// its rounds go: a test that damages the state (or fails while a watcher
// runs) leaves nothing to the next test in the same process.
class FreshSyncState : public ::testing::Test {
protected:
    void SetUp() override { host_sync::testing::reset(); }
    void TearDown() override { host_sync::testing::reset(); }
    Rounds rounds;
};
class HostSyncWatcher : public FreshSyncState {};
class HostSyncReports : public FreshSyncState {};
class HostSyncPush : public FreshSyncState {};

TEST_F(HostSyncWatcher, EmptyTargetsEndTheCycle) {
    set_shared_targets({});
    EXPECT_FALSE(watcher_cycle(rounds.fn()));
    EXPECT_EQ(rounds.count(), 0u);
    auto lock = shared().lock();
    // Clearing the flag is what lets a later set_targets start a new thread.
    EXPECT_FALSE((*lock)->running);
}

TEST_F(HostSyncWatcher, OneFolderOncePerAliasAndFetchOncePerMinute) {
    FakeClock clock;
    // Four targets become two rounds: h1 appears three times, its repeated folder is sent once,
    // and the folders keep the order in which they were first seen.
    set_shared_targets({target("h1", "~/src/repo"), target("h2", "~/src/b"), target("h1", "~/src/repo"),
                        target("h1", "~/src/other")});
    rounds.answer = [&](const Rounds::Call& c) {
        HostRep rep;
        // The next fetch is timed from this value, so a round that did not fetch leaves it empty.
        if (c.fetch) rep.fetched_at = now();
        return rep;
    };
    ASSERT_TRUE(watcher_cycle(rounds.fn()));
    ASSERT_EQ(rounds.calls.size(), 2u);
    EXPECT_EQ(rounds.calls[0].alias, "h1");
    EXPECT_EQ(rounds.calls[0].folders, (std::vector<std::string>{"~/src/repo", "~/src/other"}));
    EXPECT_TRUE(rounds.calls[0].fetch) << "no report yet";
    clock.seconds = 59;
    ASSERT_TRUE(watcher_cycle(rounds.fn()));
    // Each cycle adds one call for h1 and one for h2, so indexes 2 and 3 are the second cycle and
    // index 4 is h1 in the third.
    EXPECT_FALSE(rounds.calls[2].fetch);
    EXPECT_FALSE(rounds.calls[3].fetch);
    clock.seconds = 60;
    ASSERT_TRUE(watcher_cycle(rounds.fn()));
    EXPECT_TRUE(rounds.calls[4].fetch) << "a minute after the last fetch";
    auto lock = shared().lock();
    EXPECT_EQ((*lock)->reports["h1"].fetched_at, clock.at(60));
}

TEST_F(HostSyncWatcher, FailedRoundBacksOffAndKeepsTheOldRows) {
    FakeClock clock;
    set_shared_targets({target("h1", "~/src/repo")});
    bool fail = false;
    rounds.answer = [&](const Rounds::Call&) -> std::expected<HostRep, std::string> {
        if (fail) return std::unexpected(std::string("h1 did not answer within 240 s"));
        HostRep rep;
        rep.rows = {row("/h/src/repo", A, true, false)};
        rep.fetched_at = now();
        return rep;
    };
    ASSERT_TRUE(watcher_cycle(rounds.fn()));
    fail = true;
    clock.seconds = 10;
    ASSERT_TRUE(watcher_cycle(rounds.fn()));
    {
        // The block releases the lock before the next watcher_cycle, which needs it as well.
        auto lock = shared().lock();
        const HostRep& rep = (*lock)->reports["h1"];
        EXPECT_EQ(rep.error, "h1 did not answer within 240 s");
        ASSERT_EQ(rep.rows.size(), 1u) << "the old rows stay beside the error";
        EXPECT_EQ(rep.fetched_at, clock.at(0));
        // The failure came at second 10, and 10 + 60 gives 70. At 69 the host is skipped, and at
        // 70 it is asked again, so the limit itself counts as due.
        EXPECT_EQ((*lock)->due["h1"], clock.at(70));
    }
    clock.seconds = 69;
    ASSERT_TRUE(watcher_cycle(rounds.fn()));
    EXPECT_EQ(rounds.count(), 2u) << "left alone for 60 s";
    fail = false;
    clock.seconds = 70;
    ASSERT_TRUE(watcher_cycle(rounds.fn()));
    EXPECT_EQ(rounds.count(), 3u);
    auto lock = shared().lock();
    EXPECT_FALSE((*lock)->reports["h1"].error);
    // A good round removes the wait along with the error, so the host is back to the normal pace.
    EXPECT_FALSE((*lock)->due.contains("h1"));
}

TEST_F(HostSyncWatcher, FailedRoundWithoutAReportMakesAnEmptyOne) {
    FakeClock clock;
    set_shared_targets({target("h1", "~/src/repo")});
    rounds.answer = [](const Rounds::Call&) -> std::expected<HostRep, std::string> {
        return std::unexpected(std::string("invalid host"));
    };
    ASSERT_TRUE(watcher_cycle(rounds.fn()));
    auto lock = shared().lock();
    const HostRep& rep = (*lock)->reports["h1"];
    EXPECT_EQ(rep.error, "invalid host");
    EXPECT_TRUE(rep.rows.empty());
    // The error alone must not look like a fetch, or the host would seem to have a recent report.
    EXPECT_FALSE(rep.fetched_at);
}

TEST_F(HostSyncWatcher, RoundWithoutFetchCarriesDirtyAndBusy) {
    FakeClock clock;
    set_shared_targets({target("h1", "~/src/repo")});
    rounds.answer = [&](const Rounds::Call& c) {
        HostRep rep;
        if (c.fetch) {
            rep.rows = {row("/h/a", A, true, false), row("/h/b", A, false, true)};
            rep.fetch_failed = {"~/src/repo"};
            rep.fetched_at = now();
        } else {
            // Both rows come back with unknown states. /h/a still has head A, while /h/b went from
            // A to B, so its old states describe another commit.
            rep.rows = {row("/h/a", A, std::nullopt, std::nullopt), row("/h/b", B, std::nullopt, std::nullopt)};
        }
        return rep;
    };
    ASSERT_TRUE(watcher_cycle(rounds.fn()));
    clock.seconds = 5;
    ASSERT_TRUE(watcher_cycle(rounds.fn()));
    ASSERT_FALSE(rounds.calls[1].fetch);
    auto lock = shared().lock();
    const HostRep& rep = (*lock)->reports["h1"];
    EXPECT_EQ(rep.rows[0].dirty, true) << "same path and head";
    EXPECT_EQ(rep.rows[0].busy, false);
    // On an optional this checks that there is no value, whereas the comparison with false above
    // needs a stored false.
    EXPECT_FALSE(rep.rows[1].dirty) << "the head moved";
    EXPECT_FALSE(rep.rows[1].busy);
    EXPECT_EQ(rep.fetched_at, clock.at(0));
    // The second round did not fetch, so the fetch time and the failed folders of the first one
    // still hold.
    EXPECT_EQ(rep.fetch_failed, (std::vector<std::string>{"~/src/repo"}));
}

TEST_F(HostSyncWatcher, PoisonedLockIsANoOpAndEndsTheWatcher) {
    try {
        // The exception leaves this block while the guard is alive, and unwinding through it marks
        // the state as damaged. From then on lock() gives nothing, even though the mutex itself is
        // free.
        auto lock = shared().lock();
        (*lock)->running = false;
        throw std::runtime_error("failed while holding the lock");
    } catch (const std::runtime_error&) {
    }
    set_targets({target("h1", "~/src/repo")});
    EXPECT_FALSE(watcher_cycle(rounds.fn()));
    EXPECT_EQ(rounds.count(), 0u);
    EXPECT_FALSE(shared().lock());
}

// Polls what the watcher did; the limit only bounds a failing test.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 60000ms) {
    // Reads the real clock rather than now(), so a fake clock that stands still could not make
    // this loop endless.
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last look, in case the condition came true during the final sleep.
    return done();
}

bool running() {
    auto lock = shared().lock();
    // A damaged state also counts as not running.
    return lock && (*lock)->running;
}

TEST_F(HostSyncWatcher, ThreadEndsOnEmptyTargetsAndStartsAgain) {
    testing::set_watch(10ms, rounds.fn());
    set_targets({target("h1", "~/src/repo"), target("-bad", "~/src/repo")});
    EXPECT_TRUE(running());
    // Two rounds, not one, show that the thread loops.
    ASSERT_TRUE(wait_for([&] { return rounds.count() >= 2; }));
    EXPECT_EQ(rounds.at(0).alias, "h1") << "invalid targets are dropped";
    set_targets({target("-bad", "~/src/repo")});
    {
        auto lock = shared().lock();
        EXPECT_TRUE((*lock)->targets.empty());
    }
    ASSERT_TRUE(wait_for([] { return !running(); })) << "ended after one cycle";
    // Taken after the thread has ended, so the count can no longer move and any later round
    // belongs to the new thread.
    const auto seen = rounds.count();
    set_targets({target("h2", "~/src/repo")});
    EXPECT_TRUE(running());
    ASSERT_TRUE(wait_for([&] { return rounds.count() > seen; }));
    EXPECT_EQ(rounds.last().alias, "h2");
    stop_watcher();
    ASSERT_TRUE(wait_for([] { return !running(); }));
}

TEST_F(HostSyncWatcher, ExitWakesASleepingWatcher) {
    testing::set_watch(std::chrono::hours(1), rounds.fn());
    set_targets({target("h1", "~/src/repo")});
    ASSERT_TRUE(running());
    stop_watcher();
    // wait_for gives up after a minute, far short of the hour, so this passes only if the stop
    // wakes the thread.
    ASSERT_TRUE(wait_for([] { return !running(); })) << "woken, not after its hour";
    // The thread sleeps its interval before the first round, so none has happened yet.
    EXPECT_EQ(rounds.count(), 0u);
}

TEST_F(HostSyncWatcher, ThreadThatCannotStartIsRetriedByTheNextTick) {
    testing::set_watch(10ms, rounds.fn());
    testing::fail_spawn(true);
    set_targets({target("h1", "~/src/repo")});
    // A failed start must leave the flag false; were it true, the next set_targets would take the
    // watcher for running and never start one.
    EXPECT_FALSE(running());
    {
        auto lock = shared().lock();
        EXPECT_EQ((*lock)->targets.size(), 1u) << "the targets are kept";
    }
    testing::fail_spawn(false);
    set_targets({target("h1", "~/src/repo")});
    EXPECT_TRUE(running());
    ASSERT_TRUE(wait_for([&] { return rounds.count() >= 1; }));
    stop_watcher();
    ASSERT_TRUE(wait_for([] { return !running(); }));
}

TEST_F(HostSyncReports, FreshReportIsReusedForTheTick) {
    FakeClock clock;
    rounds.answer = [&](const Rounds::Call&) {
        HostRep rep;
        rep.rows = {row("/h/a", A, false, false)};
        rep.fetched_at = now();
        return rep;
    };
    const std::vector<Target> targets = {target("h1", "~/src/a"), target("h2", "~/src/x"), target("h1", "~/src/a"),
                                         target("h1", "~/src/b")};
    HostRep rep = host_report_with("h1", targets, rounds.fn());
    ASSERT_EQ(rounds.count(), 1u);
    EXPECT_TRUE(rounds.calls[0].fetch);
    // The target of h2 is left out and the repeated folder of h1 is sent once.
    EXPECT_EQ(rounds.calls[0].folders, (std::vector<std::string>{"~/src/a", "~/src/b"}));
    clock.seconds = 149;
    rep = host_report_with("h1", targets, rounds.fn());
    EXPECT_EQ(rounds.count(), 1u) << "fresh for 150 s";
    EXPECT_EQ(rep.rows.size(), 1u);
    clock.seconds = 150;
    (void)host_report_with("h1", targets, rounds.fn());
    EXPECT_EQ(rounds.count(), 2u);

    rounds.answer = [](const Rounds::Call&) -> std::expected<HostRep, std::string> {
        return std::unexpected(std::string("refused"));
    };
    // The stored report dates from second 150, so at 400 it is 250 s old and a new round is
    // needed, which then fails.
    clock.seconds = 400;
    rep = host_report_with("h1", targets, rounds.fn());
    EXPECT_EQ(rep.error, "refused");
    EXPECT_TRUE(rep.rows.empty());
    auto lock = shared().lock();
    EXPECT_FALSE((*lock)->reports["h1"].error) << "a failed round is not stored";
}

TEST_F(HostSyncReports, SameAnswersAreCachedBySignature) {
    FakeClock clock;
    Row a = row("/w/a", A, true, false);
    a.tree = B;
    Row b = row("/h/a", A, true, false);
    int computed = 0;
    auto compute = [&] {
        // The result is the same each time, so this counter is what tells a cached answer from a
        // computed one.
        ++computed;
        return true;
    };
    EXPECT_TRUE(same_cached(a, b, compute));
    clock.seconds = 299;
    EXPECT_TRUE(same_cached(a, b, compute));
    EXPECT_EQ(computed, 1);
    b.dirty.reset();
    EXPECT_TRUE(same_cached(a, b, compute));
    EXPECT_EQ(computed, 2) << "the host's dirty state is part of the signature";
    a.tree = A;
    EXPECT_TRUE(same_cached(a, b, compute));
    EXPECT_EQ(computed, 3);
    // The last entry was stored at 299, so it is now exactly 300 s old and no longer used.
    clock.seconds = 599;
    EXPECT_TRUE(same_cached(a, b, compute));
    EXPECT_EQ(computed, 4) << "older than 300 s";
}

TEST_F(HostSyncPush, OneRoundOfTwentyOnePushesKeepsTheLastTwenty) {
    HostRep rep;
    for (int i = 0; i < 21; ++i) {
        Row r = row("/h/wt" + std::to_string(i), A, false, false);
        r.branch = "feat/b" + std::to_string(i);
        r.unpushed = 1;
        rep.rows.push_back(r);
    }
    std::vector<std::string> scripts;
    Runner host = [&](const std::string& script, std::optional<std::string>, std::chrono::milliseconds) -> RunResult {
        scripts.push_back(script);
        std::string out;
        // The first script asks for the files in each row's commits, and the second does the
        // pushes.
        if (scripts.size() == 1) {
            using namespace std::string_literals;
            // The s suffix keeps the NUL bytes, which would end a plain C string. For row 0 this
            // gives a start mark "/S 0", the file f, an empty field and the end mark "/E 0".
            for (int i = 0; i < 21; ++i) out += "\0/S "s + std::to_string(i) + "\0f\0\0/E "s + std::to_string(i) + "\0"s;
            return host_sync::Run{true, out + "\0/END\0"s, ""};
        }
        for (int i = 0; i < 21; ++i) out += "P\t" + std::to_string(i) + "\tok\n";
        return host_sync::Run{true, out, ""};
    };
    push_ahead_with(host, rep, [](std::string_view) { return std::optional<std::string>(); });
    ASSERT_EQ(scripts.size(), 2u);
    auto lock = shared().lock();
    ASSERT_EQ((*lock)->pushed.size(), 20u);
    // With 21 names and room for 20, the oldest, feat/b0, drops out. The map of pushes is keyed by
    // path and keeps all 21.
    EXPECT_EQ((*lock)->pushed.front(), "feat/b1");
    EXPECT_EQ((*lock)->pushed.back(), "feat/b20");
    EXPECT_EQ((*lock)->pushes.size(), 21u);
    // The caller's rows are updated in place: after a push the upstream equals the head and
    // nothing is left to push.
    for (const auto& r : rep.rows) {
        EXPECT_EQ(r.upstream, A);
        EXPECT_TRUE(r.tracking);
        EXPECT_EQ(r.unpushed, 0u);
    }
}

TEST_F(HostSyncPush, SecretNamesStopOnlyTheirRowAndAnUnfinishedListingStopsAll) {
    HostRep rep;
    for (int i = 0; i < 3; ++i) {
        Row r = row("/h/wt" + std::to_string(i), A, false, false);
        r.branch = "feat/b" + std::to_string(i);
        r.unpushed = 1;
        rep.rows.push_back(r);
    }
    std::string listing;
    std::vector<std::string> scripts;
    Runner host = [&](const std::string& script, std::optional<std::string>, std::chrono::milliseconds) -> RunResult {
        scripts.push_back(script);
        if (scripts.size() == 1) return host_sync::Run{true, listing, ""};
        // The reply also names row 1, which was never sent, with a blank result; that must not
        // create an entry for it.
        return host_sync::Run{true, "P\t0\tok\nP\t1\t  \n", ""};
    };
    auto secret = [](std::string_view p) {
        return p.ends_with(".pem") ? std::optional<std::string>("a key") : std::nullopt;
    };
    using namespace std::string_literals;
    // Row 1 is unlisted (its listing did not finish) and is left for later.
    listing = "\0/S 0\0a.txt\0\0/E 0\0\0/S 1\0b.txt\0\0/S 2\0k/id.pem\0x\0k/id.pem\0\0/E 2\0/END\0"s;
    push_ahead_with(host, rep, secret);
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_NE(scripts[1].find("feat/b0"), std::string::npos);
    EXPECT_EQ(scripts[1].find("feat/b1"), std::string::npos);
    EXPECT_EQ(scripts[1].find("feat/b2"), std::string::npos);
    {
        auto lock = shared().lock();
        // k/id.pem is listed twice for row 2 but named once in the message.
        EXPECT_EQ((*lock)->pushes.at("/h/wt2").error,
                  "Commits to push contain files that look like secrets: k/id.pem. Nothing was pushed; take them out of "
                  "those commits.");
        EXPECT_FALSE((*lock)->pushes.at("/h/wt0").error);
        EXPECT_FALSE((*lock)->pushes.contains("/h/wt1"));
    }
    // A listing cut before its end pushes nothing.
    scripts.clear();
    // Clears the entries of the first half so the final check sees this run alone, and the if
    // gives the lock back before push_ahead_with.
    if (auto lock = shared().lock()) **lock = Shared{};
    listing = "\0/S 0\0a.txt\0\0/E 0\0"s;
    push_ahead_with(host, rep, secret);
    // Row 0 is complete here, but without the closing "/END" no push script is sent even for it.
    EXPECT_EQ(scripts.size(), 1u);
    auto lock = shared().lock();
    EXPECT_TRUE((*lock)->pushes.empty());
}

// A program that started the watcher ends with code 0, whether it exits
// with the watcher running or through the exit sequence's stop.
TEST_F(HostSyncWatcher, AProgramWithAWatcherExitsCleanly) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (const char* role : {"exit", "quit"}) {
        // How the exit meets the thread depends on timing, so one good run would prove little.
        for (int run = 0; run < 20; ++run) {
            // The filter excludes every test, so the child could not run this test again and start
            // children of its own.
            process::Command c(self, {"--gtest_filter=-*"});
            c.set_env("CORVEX_TEST_SYNC_EXIT", role);
            // The time limit turns a child that hangs at exit into a failure.
            auto r = off_main::output_within(std::move(c), 30s);
            ASSERT_TRUE(r) << r.error().message;
            ASSERT_EQ(r->status.shell_code(), 0) << role << " run " << run << ": " << r->err;
        }
    }
}

}  // namespace
}  // namespace corvex::host_sync::watcher_test
