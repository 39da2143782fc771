/*
 * Checks the two lists of steps at either end of the app's run. run_setup walks the start-up steps
 * and ends as done, failed or ending the process; run_exit_sequence runs the quit steps under a
 * time limit and returns even if one of them hangs. Most steps write their name to a Log, so both
 * the order and the absence of a step can be compared.
 */
#include "shell/sequence.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "support/eventually.hpp"

namespace corvex::shell {
namespace {

using namespace std::chrono_literals;

struct Log {
    // Needed because exit steps can run on a thread other than the test's.
    std::mutex lock;
    std::vector<std::string> ran;
    void add(std::string s) {
        std::lock_guard g(lock);
        ran.push_back(std::move(s));
    }
};

// The step keeps a reference to the log and a view of the name, so both must outlive it; the tests
// pass string literals and a Log declared before the steps.
SetupStep ok_step(Log& log, std::string_view name) {
    return {.what = name, .owner = "test", .run = [&log, name]() -> Result<StepOutcome> {
                log.add(std::string(name));
                return StepOutcome::go_on();
            }};
}

SetupStep failing_step(Log& log, std::string_view name, OnError on_error) {
    return {.what = name, .owner = "test", .on_error = on_error, .run = [&log, name]() -> Result<StepOutcome> {
                // Logged before failing, so the list shows that the step was reached.
                log.add(std::string(name));
                return fail("the port is taken");
            }};
}

TEST(SetupSequence, RunsBuiltStepsInOrderAndListsTheOthers) {
    Log log;
    // The unbuilt step has an empty run, so it must be passed over by its mark without being
    // called; its name goes to skipped instead. The ignored failure neither stops the next step
    // nor changes the result from Done.
    std::vector<SetupStep> steps{ok_step(log, "one"),
                                 {.what = "later", .owner = "elsewhere", .built = Built::NotYet, .run = {}},
                                 failing_step(log, "harmless", OnError::Ignored), ok_step(log, "two")};
    auto result = run_setup(steps);
    EXPECT_EQ(result.kind, SetupResult::Kind::Done);
    EXPECT_EQ(log.ran, (std::vector<std::string>{"one", "harmless", "two"}));
    EXPECT_EQ(result.skipped, (std::vector<std::string_view>{"later"}));
}

TEST(SetupSequence, AFailingStepStopsTheStartWithTheSentence) {
    Log log;
    std::vector<SetupStep> steps{ok_step(log, "one"), failing_step(log, "receiver", OnError::StopsStart),
                                 ok_step(log, "never")};
    auto result = run_setup(steps);
    EXPECT_EQ(result.kind, SetupResult::Kind::Failed);
    // A fixed opening followed by the step's own error; the name of the step does not appear.
    EXPECT_EQ(result.message, "Failed to setup app: the port is taken");
    EXPECT_EQ(log.ran, (std::vector<std::string>{"one", "receiver"}));
}

TEST(SetupSequence, AStepMayEndTheProcessAndNothingAfterItRuns) {
    Log log;
    // Ending the process is a success, not an error: the exit code is carried into the result and
    // the remaining steps are dropped.
    std::vector<SetupStep> steps{
        {.what = "lock", .owner = "test", .run = [] { return Result<StepOutcome>(StepOutcome::end_process(0)); }},
        ok_step(log, "never")};
    auto result = run_setup(steps);
    EXPECT_EQ(result.kind, SetupResult::Kind::EndProcess);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(log.ran.empty());
}

TEST(ExitSequence, RunsTheBuiltStepsInOrder) {
    Log log;
    // The unbuilt step has a working run here, so "b" would show up in the log if its mark were
    // ignored.
    std::vector<ExitStep> steps{{.what = "a", .owner = "t", .run = [&] { log.add("a"); }},
                                {.what = "b", .owner = "t", .built = Built::NotYet, .run = [&] { log.add("b"); }},
                                {.what = "c", .owner = "t", .run = [&] { log.add("c"); }}};
    auto result = run_exit_sequence(std::move(steps), 5s);
    EXPECT_TRUE(result.finished);
    EXPECT_EQ(log.ran, (std::vector<std::string>{"a", "c"}));
}

TEST(ExitSequence, AHangingStepDoesNotHoldTheQuitPastTheLimit) {
    // Both flags are shared pointers captured by value, because the stuck step is still running
    // after run_exit_sequence has returned and must not depend on this function's locals.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto later_ran = std::make_shared<std::atomic<bool>>(false);
    std::vector<ExitStep> steps{{.what = "stuck", .owner = "t",
                                 .run = [release] {
                                     while (!release->load()) std::this_thread::sleep_for(5ms);
                                 }},
                                {.what = "after", .owner = "t", .run = [later_ran] { later_ran->store(true); }}};
    auto started = std::chrono::steady_clock::now();
    auto result = run_exit_sequence(std::move(steps), 300ms);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(result.finished);
    // The step that was running when the limit passed.
    EXPECT_EQ(result.stuck_at, "stuck");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 30s);  // the stuck step never ends by itself: only a hang guard
    EXPECT_FALSE(later_ran->load());
    release->store(true);  // let the left thread finish before the test ends
    // Once released, the left thread goes on to the remaining step, so seeing "after" run shows
    // that it got past the stuck one.
    EXPECT_TRUE(test::eventually([&] { return later_ran->load(); }));
}

}  // namespace
}  // namespace corvex::shell
