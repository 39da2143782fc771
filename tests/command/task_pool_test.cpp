/*
 * Drives a thread pool from outside and polls its counts of threads and idle threads until they
 * settle, because the tasks run on other threads and finish at unknown times. The pool's
 * constructor argument is how long an idle thread may linger: 10 s keeps it around for reuse, 100
 * ms lets a test watch it end.
 */
#include "command/task_pool.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace corvex::command {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

TEST(TaskPool, AnIdleThreadIsReusedInsteadOfStartingAnother) {
    TaskPool pool(10s);
    std::atomic<int> done{0};
    ASSERT_TRUE(pool.spawn([&] { ++done; }));
    ASSERT_TRUE(eventually([&] { return done == 1 && pool.idle() == 1; }));
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(pool.spawn([&] { ++done; }));
        // Waiting for the idle thread, not just the count, matters: a spawn made before the thread
        // is free could start a second one. At i = 0 the count is 2, since one task ran before the
        // loop.
        ASSERT_TRUE(eventually([&] { return done == i + 2 && pool.idle() == 1; }));
    }
    EXPECT_EQ(pool.threads(), 1u);
}

TEST(TaskPool, ABusyPoolGrowsAndIdleThreadsEnd) {
    TaskPool pool(100ms);
    std::promise<void> gate;
    auto open = gate.get_future().share();
    std::atomic<int> running{0};
    for (int i = 0; i < 5; ++i) {
        // No task can return before the gate opens, so five running at once proves five threads.
        ASSERT_TRUE(pool.spawn([&, open] {
            ++running;
            open.wait();
        }));
    }
    ASSERT_TRUE(eventually([&] { return running == 5; })) << "tasks waited behind each other";
    EXPECT_EQ(pool.threads(), 5u);
    gate.set_value();
    EXPECT_TRUE(eventually([&] { return pool.threads() == 0; })) << "idle threads did not end";
}

TEST(TaskPool, AThrowingTaskDoesNotEndItsThread) {
    TaskPool pool(10s);
    ASSERT_TRUE(pool.spawn([] { throw std::runtime_error("task failure"); }));
    ASSERT_TRUE(eventually([&] { return pool.idle() == 1; }));
    std::promise<int> p;
    ASSERT_TRUE(pool.spawn([&] { p.set_value(7); }));
    auto f = p.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), 7);
    EXPECT_EQ(pool.threads(), 1u);
}

}  // namespace
}  // namespace corvex::command
