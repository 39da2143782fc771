/*
 * Runs whole janitor passes against a fixed wall-clock time and checks what they retire, end, hang
 * up, print and leave on disk. A test fills the worker book, the queue of pending tmux ends or the
 * process file, then calls pass, which hands everything to tick and captures stderr. The counters
 * in the returned JSON are compared with the fake companion's recorded runs, the scripts given to
 * the host runner and the state of real child processes. The janitor keeps process-wide records
 * between passes, so two passes in one test build on each other, while the fixture clears them
 * between tests.
 */
#include "hygiene/janitor.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "base/json_parse.hpp"
#include "hygiene/hygiene_fixture.hpp"
#include "platform/process.hpp"
#include "platform/procs.hpp"

namespace corvex::hygiene {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using test::HygieneTest;

// Milliseconds, like the workers' last_attached. A fixed now lets a test place a worker exactly on
// the one-day limit or one millisecond past it.
constexpr std::uint64_t kNow = 200'000'000'000;
constexpr std::uint64_t kDay = 86'400'000;

// No machine name means this computer; host() below names an ssh alias and keeps nothing.
MachineKeep here(std::vector<Use> keep = {}) { return MachineKeep{.machine = std::nullopt, .keep = std::move(keep)}; }
MachineKeep host(const std::string& alias) { return MachineKeep{.machine = alias, .keep = {}}; }

class Janitor : public HygieneTest {
protected:
    // Runs one pass at kNow. The captured text replaces that of the pass before, so printed speaks
    // for the latest pass alone.
    Json pass(const std::vector<MachineKeep>& machines, const std::vector<std::string>& sessions = {},
              const TermProcs& terms = {}, const std::set<std::string>& live = {}) {
        ::testing::internal::CaptureStderr();
        Json out = tick(app_data(), machines, sessions, terms, live, kNow);
        printed = ::testing::internal::GetCapturedStderr();
        return out;
    }
    std::string printed;
};

// Workers go oldest first, and equal times are settled by id: wkr_a0 and wkr_b0 at 0, then wkr_c
// at 10 and wkr_d at 20. That fills the four of one pass, so wkr_e waits although it is stale. A
// time in the future, as wkr_future has, does not count as stale.
TEST_F(Janitor, TheFourOldestStaleWorkersGoInOnePassTheFifthInTheNext) {
    companion(true);
    write_book(Json::array({
        worker("wkr_e", kNow - kDay - 1),
        worker("wkr_fresh", kNow - kDay),  // exactly a day: not stale yet
        worker("wkr_d", 20),
        worker("wkr_b0", 0),
        worker("wkr_c", 10),
        worker("wkr_a0", 0),
        worker("wkr_future", kNow + 5),
    }));
    auto out = pass({here()});
    EXPECT_EQ(retire_runs(), (std::vector<std::string>{"wkr_a0", "wkr_b0", "wkr_c", "wkr_d"}));
    EXPECT_EQ(out["retired"], 4);
    EXPECT_EQ(out["failed"], 0);
    EXPECT_EQ(out["skipped"], Json::array());
    EXPECT_TRUE(printed.starts_with("hygiene: janitor ")) << printed;
    EXPECT_NE(printed.find(" ms: 4 worker(s) retired, 0 failed, 0 tmux end(s), 0 process(es) hung up, 0 kept "
                           "session(s) ended\n"),
              std::string::npos)
        << printed;

    // The four retired workers are gone from the book now. wkr_e is one millisecond past the day
    // and goes, wkr_fresh is still spared, and the recorded runs add up over both passes to 4 + 1
    // = 5.
    write_book(Json::array({worker("wkr_e", kNow - kDay - 1), worker("wkr_fresh", kNow - kDay)}));
    out = pass({here()});
    EXPECT_EQ(out["retired"], 1);
    EXPECT_EQ(retire_runs().back(), "wkr_e");
    EXPECT_EQ(retire_runs().size(), 5u);
}

// All four workers are stale at 0, so only the sparing rules tell them apart: the companion's own
// host_app, the tag of an open session, and a kept role, which matches although its case differs.
// wkr_gone has a tag too, but its session is not in the open list.
TEST_F(Janitor, OpenSessionsAndTheCompanionsOwnWorkersAreSpared) {
    companion(true);
    const std::string live_tag = *session_tag("open-1");
    write_book(Json::array({
        worker("wkr_comp", 0, "general", "cor-vex"),
        worker("wkr_live", 0, "coder-s" + live_tag),
        worker("wkr_kept", 0, "reviewer"),
        worker("wkr_gone", 0, "coder-s" + *session_tag("closed-1")),
    }));
    auto out = pass({here({Use{std::nullopt, "Reviewer", std::nullopt}})}, {"open-1"});
    EXPECT_EQ(retire_runs(), std::vector<std::string>{"wkr_gone"});
    EXPECT_EQ(out["retired"], 1);
}

// Both attempts at the one worker fail, yet failed counts workers and not attempts, so it is 1.
// The fixture sets the wait between attempts to zero.
TEST_F(Janitor, FailuresAreCountedAndPrinted) {
    companion(true, Json{{"stdout", "worker is busy\n"}, {"exit", 1}});
    write_book(Json::array({worker("wkr_a", 0)}));
    auto out = pass({here()});
    EXPECT_EQ(out["retired"], 0);
    EXPECT_EQ(out["failed"], 1);
    EXPECT_NE(printed.find("hygiene: retiring wkr_a on this machine failed twice: worker is busy\n"), std::string::npos)
        << printed;
}

// The skip is part of every answer, but the explanation on stderr appears in the first pass and is
// left out of the second.
TEST_F(Janitor, ACompanionThatCannotRetireIsSkippedAndToldOnce) {
    companion(false);
    write_book(Json::array({worker("wkr_a", 0)}));
    auto first = pass({here()});
    EXPECT_EQ(first["skipped"], Json::array({"this machine: unsupported"}));
    EXPECT_NE(printed.find("hygiene: Corvex on this machine has no `cloud worker retire` yet"), std::string::npos);
    auto second = pass({here()});
    EXPECT_EQ(second["skipped"], Json::array({"this machine: unsupported"}));
    EXPECT_EQ(printed.find("has no `cloud worker retire`"), std::string::npos) << printed;
    EXPECT_TRUE(retire_runs().empty());
}

// The fixture's clock stands still unless a test advances it, so ms is exactly 0 and the whole
// answer can be compared as text.
TEST_F(Janitor, APassThatDidNothingSaysNothing) {
    companion(true);
    auto out = pass({here()});
    EXPECT_EQ(printed, "");
    EXPECT_EQ(out.dump(),
              Json({{"retired", 0}, {"failed", 0}, {"ended", 0}, {"hung", 0}, {"orphans", 0},
                    {"skipped", Json::array()}, {"ms", 0}})
                  .dump());
}

TEST_F(Janitor, MachinesAndHostEndsBeyondTheBudgetWait) {
    // The pass's first look at the clock is its start; every later one is 90 s on.
    auto started = std::make_shared<bool>(false);
    // The flag is shared through a pointer so that copies of the clock function see the same
    // state. The first call gives 0 s and later ones 90 s, so the pass finds its time used up
    // before the first machine and reports 90000 ms.
    hygiene::testing::set_timing({.now =
                                      [started] {
                                          auto t = std::chrono::steady_clock::time_point{} + (*started ? 90s : 0s);
                                          *started = true;
                                          return t;
                                      },
                                  .retry_wait = 0ms});
    companion(true);
    write_book(Json::array({worker("wkr_a", 0)}));
    // An end must be pending, or there would be no tmux work for the pass to report as put off.
    end_session("build-1", "s-1", std::nullopt);
    auto out = pass({here(), host("build-1")});
    EXPECT_EQ(out["skipped"], Json::array({"this machine: time limit", "build-1: time limit", "tmux ends: time limit"}));
    EXPECT_EQ(out["ms"], 90000);
    EXPECT_TRUE(retire_runs().empty());
    EXPECT_NE(printed.find(", skipped this machine: time limit; build-1: time limit; tmux ends: time limit\n"),
              std::string::npos)
        << printed;
}

class HostEnds : public Janitor {
protected:
    // Returns a copy of the queue, so the lock is not held when the test goes on to its next pass.
    // A lock that cannot be had reads as an empty queue.
    std::vector<End> queued() {
        auto held = lock_ends();
        return held ? (*held)->items : std::vector<End>{};
    }
};

// A host of the call that cannot be read is a note, but its pending ends are
// tried all the same; those of the sessions running here again are dropped,
// those of other hosts wait.
TEST_F(HostEnds, PendingEndsOfTheCallsHostsAreTriedOncePerPass) {
    end_session("build-1", "s-1", std::nullopt);
    end_session("build-1", "s-live", std::nullopt);
    end_session("build-2", "s-2", std::nullopt);
    auto out = pass({host("build-1")}, {}, {}, {"s-live"});
    EXPECT_EQ(out["ended"], 0);
    EXPECT_EQ(out["skipped"], Json::array({"build-1: " + unreachable("build-1")}));
    // s-live is dropped because it runs here again. The end of s-1 fails, so it goes behind the
    // untouched build-2 entry with one try counted; the file on disk has the same order, which is
    // why saved[1] is s-1.
    EXPECT_EQ(queued(), (std::vector<End>{{"build-2", "s-2", 0}, {"build-1", "s-1", 1}}));
    auto saved = *parse_json(test::read_file(ends_path()));
    EXPECT_EQ(saved[1]["tries"], 1);
}

TEST_F(HostEnds, AnEndThatRunsIsCountedAndAPinnedRunIsProvedFirst) {
    const remote::HostRun pinned{.alias = "build-1", .tmux_id = "$3", .created = 17, .pane = 4242,
                                 .tmux_bin = "/usr/bin/tmux", .tmux_sock = "/tmp/t/cloud"};
    // s-1 is queued with the details of its run and s-2 without, so the pass has to choose a
    // different script for each.
    end_session("build-1", "s-1", pinned);
    end_session("build-1", "s-2", std::nullopt);
    std::vector<std::string> scripts;
    std::vector<std::chrono::milliseconds> limits;
    // The runner captures the local vectors by reference; the fixture's TearDown replaces it
    // before another test can call it.
    remote::testing::set_runner([&](const std::string&, const std::string& script, std::chrono::milliseconds limit) {
        scripts.push_back(script);
        limits.push_back(limit);
        return remote::Out{.out = "", .err = "", .code = 0, .ok = true};
    });
    // The read finds no book; the ends succeed.
    auto out = pass({host("build-1")});
    // The first script reads the machine's book with a limit of 20 s; the two ends follow in queue
    // order with 10 s each. The pinned run gets the script that proves the session first, the
    // other the plain one.
    ASSERT_EQ(scripts.size(), 3u);
    EXPECT_EQ(scripts[1], remote::proved_end_script(pinned.tmux(), "s-1", pinned));
    EXPECT_EQ(scripts[2], remote::end_script("s-2"));
    EXPECT_EQ(limits, (std::vector<std::chrono::milliseconds>{20s, 10s, 10s}));
    EXPECT_EQ(out["ended"], 2);
    EXPECT_TRUE(queued().empty());
    // An emptied queue removes its file instead of leaving an empty list, and the saved run of an
    // ended session is forgotten with it.
    EXPECT_FALSE(fs::exists(ends_path()));
    EXPECT_EQ(saved_run("build-1", "s-1"), std::nullopt);
}

TEST_F(HostEnds, AtMostFourAreTriedAndTheTenthFailureGivesUp) {
    for (int i = 0; i < 6; ++i) end_session("build-1", "s-" + std::to_string(i), std::nullopt);
    {
        // The block gives the queue's lock back before the pass, which needs the queue itself.
        auto held = lock_ends();
        (*held)->items[0].tries = 9;
    }
    auto out = pass({host("build-1")});
    EXPECT_NE(printed.find("hygiene: gave up ending the tmux session of s-0 on build-1\n"), std::string::npos)
        << printed;
    // The pass tries s-0 to s-3. With nine failures already counted, s-0 reaches its tenth and is
    // dropped; the other three move to the back with one try each, so s-4 and s-5 come first next
    // time.
    EXPECT_EQ(queued(), (std::vector<End>{{"build-1", "s-4", 0},
                                          {"build-1", "s-5", 0},
                                          {"build-1", "s-1", 1},
                                          {"build-1", "s-2", 1},
                                          {"build-1", "s-3", 1}}));
}

// The processes an earlier run left are hung up once per launch, and only
// while they are still the processes it recorded.
TEST_F(Janitor, AnEarlierRunsProcessesAreHungUpOnlyWhenStillTheSame) {
    auto start_sleep = [] {
        auto child = process::Child::start(process::Command("sleep", {"60"}));
        EXPECT_TRUE(child);
        return std::move(*child);
    };
    auto left = start_sleep();
    auto reused = start_sleep();
    auto terminal = start_sleep();
    const auto pid_of = [](const process::Child& c) { return static_cast<std::uint32_t>(c.pid()); };
    const std::string left_start = *start_text(pid_of(left));
    // Four records, of which one qualifies. left matches in pid and start text; reused has a live
    // pid but a start text that is not its own, as when the system gives a pid out again; terminal
    // belongs to a session running now; and pid 0 is no process, since kill would take it for the
    // caller's own process group.
    write_pid_file(app_data() / "hygiene-pids.json",
                   PidFile{.run = "1-1",
                           .pids = {{pid_of(left), left_start, "s-old"},
                                    {pid_of(reused), "12345", "s-old"},
                                    {pid_of(terminal), *start_text(pid_of(terminal)), "s-now"},
                                    {0, "0", "x"}}});
    const TermProcs terms{{"s-now", pid_of(terminal)}};
    auto out = pass({}, {}, terms, {"s-now"});
    EXPECT_EQ(out["hung"], 1);
    EXPECT_NE(printed.find("hygiene: hung up 1 session process(es) an earlier run left\n"), std::string::npos);
    auto ended = left.wait_for(60000ms);  // a hang guard: the hang-up ends it at once
    ASSERT_TRUE(ended && *ended);
    EXPECT_EQ((*ended)->signal, SIGHUP);
    EXPECT_TRUE(procs::alive(pid_of(reused)));
    EXPECT_TRUE(procs::alive(pid_of(terminal)));

    // This run's terminals are what the file records now.
    auto file = read_pid_file(app_data() / "hygiene-pids.json");
    // The pass replaces the earlier run's records, so the file now bears this run's id and just
    // the one terminal from terms.
    EXPECT_EQ(file.run, run_id());
    EXPECT_EQ(file.pids, (std::vector<PidRec>{{pid_of(terminal), *start_text(pid_of(terminal)), "s-now"}}));

    // Later passes never sweep again.
    write_pid_file(app_data() / "hygiene-pids.json",
                   PidFile{.run = "1-1", .pids = {{pid_of(reused), *start_text(pid_of(reused)), "s-old"}}});
    // This record matches its process in full and would be hung up by a first sweep, so its
    // survival shows that the sweep ran once.
    EXPECT_EQ(pass({}, {}, terms, {"s-now"})["hung"], 0);
    EXPECT_TRUE(procs::alive(pid_of(reused)));
}

TEST_F(Janitor, TheProcessFileHoldsAtMost64Terminals) {
    TermProcs terms;
    const auto self = static_cast<std::uint32_t>(::getpid());
    // The test's own pid is used throughout because it is certainly alive, so a start text can be
    // read for it. Of the 70 terminals s-0 to s-69 the first 64 are kept, which makes s-63 the
    // last.
    for (int i = 0; i < 70; ++i) terms.emplace_back("s-" + std::to_string(i), self);
    pass({}, {}, terms);
    auto file = read_pid_file(app_data() / "hygiene-pids.json");
    ASSERT_EQ(file.pids.size(), 64u);
    EXPECT_EQ(file.pids.back().session, "s-63");
}

}  // namespace
}  // namespace corvex::hygiene
