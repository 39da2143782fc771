// The single-flight cache with a clock the test moves, loaders held by a
// gate, and waiters counted through the injected timed wait.
#include "cloud/task_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "cloud/account_scope.hpp"

namespace corvex::cloud {
namespace {

using namespace std::chrono_literals;

// A loader that counts its runs, answers what it is told, and can be held
// until the test lets it go.
class TcLoader {
public:
    explicit TcLoader(Json answer) : m_answer(std::move(answer)) {}
    // Each run counts itself before it waits at the gate, so wait_runs() can tell that a read is
    // under way. The mutex is held again once the gate opens and stays held through the hook, so a
    // hook must not call the loader's own locking methods such as runs() or answer().
    Json operator()() {
        std::unique_lock lock(m_mutex);
        ++m_runs;
        m_changed.notify_all();
        const int me = m_runs;
        // With a plain hold() only the first run stops here; a second run has me at 2 and goes
        // through. With hold(true) each run stops until release().
        m_changed.wait(lock, [&] { return !m_held || (me > 1 && !m_hold_all); });
        // Thrown only after the gate, so a test can line up waiters before the failure happens.
        if (m_throw) throw std::runtime_error("loader failed");
        if (m_hook) m_hook();
        // Read when the run ends, so an answer() given while a run is held changes what that run
        // returns too.
        return m_answer;
    }
    void hold(bool all = false) {
        std::lock_guard lock(m_mutex);
        m_held = true;
        m_hold_all = all;
    }
    void release() {
        std::lock_guard lock(m_mutex);
        m_held = false;
        m_changed.notify_all();
    }
    void answer(Json a) {
        std::lock_guard lock(m_mutex);
        m_answer = std::move(a);
    }
    void throws() { m_throw = true; }
    // Sets the hook without the lock, so call it only while no run is under way. An empty function
    // removes the hook.
    void on_run(std::function<void()> hook) { m_hook = std::move(hook); }
    int runs() {
        std::lock_guard lock(m_mutex);
        return m_runs;
    }
    // Waits without a limit, so a test whose loader is never called would hang here.
    void wait_runs(int n) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_runs >= n; });
    }
    // The function keeps a pointer to this loader, which must outlive each read that uses it.
    std::function<Json()> fn() {
        return [this] { return (*this)(); };
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    Json m_answer;
    int m_runs = 0;
    bool m_held = false;
    bool m_hold_all = false;
    std::atomic<bool> m_throw{false};
    std::function<void()> m_hook;
};

Json tc_good(int n) { return Json{{"ok", true}, {"n", n}}; }

// In this namespace testing:: means the cache's own hooks, so the gtest base class needs its
// leading colons.
class TaskCache : public ::testing::Test {
protected:
    void SetUp() override {
        // The cache belongs to the process, so slots from an earlier test would otherwise count as
        // hits.
        testing::clear();
        testing::set_clock([this] { return m_base + std::chrono::seconds(m_offset.load()); });
    }
    void TearDown() override {
        // The clock and the wait may capture the fixture or a test's locals, so they are taken out
        // before those can be called again.
        testing::set_clock({});
        testing::set_wait({});
        testing::set_after_load({});
        testing::clear();
    }
    // Sets the time counted from the start of the test; calls do not add up.
    void at(std::int64_t seconds) { m_offset = seconds; }
    // Counts callers that went to wait, then waits for a wake-up.
    void count_waiters() {
        // The count rises while this caller still holds the cache's lock, and cv.wait gives the
        // lock up in one step with going to sleep. A wake-up sent under that lock therefore cannot
        // fall between the two.
        testing::set_wait([this](std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::chrono::seconds) {
            {
                std::lock_guard g(m_waiting_mutex);
                ++m_waiting;
            }
            m_waiting_cv.notify_all();
            cv.wait(lock);
            // True stands for a wake-up and false for a wait that ran out.
            return true;
        });
    }
    // The number only grows: it counts entries into the wait, not the callers waiting at this
    // moment.
    void wait_waiters(int n) {
        std::unique_lock lock(m_waiting_mutex);
        m_waiting_cv.wait(lock, [&] { return m_waiting >= n; });
    }
    Json ask(const std::string& key, bool force, TcLoader& loader) {
        auto a = shared_once(key, force, loader.fn());
        // An EXPECT, since an ASSERT cannot be used in a function that returns a value; the line
        // below then avoids dereferencing an empty result.
        EXPECT_TRUE(a);
        return a ? **a : Json();
    }

    Instant m_base = TaskClock::now();
    // Atomic because reader threads ask the clock while the test may set it.
    std::atomic<std::int64_t> m_offset{0};
    std::mutex m_waiting_mutex;
    std::condition_variable m_waiting_cv;
    int m_waiting = 0;
};

TEST_F(TaskCache, AnAnswerIsFreshBelowItsWindowOnly) {
    // A forced call accepts an answer younger than 15 seconds and a plain one an answer younger
    // than 60; at exactly that age it is read again.
    const struct {
        bool force;
        std::int64_t age;
        bool reads;
    } cases[] = {{true, 14, false}, {true, 15, true}, {false, 59, false}, {false, 60, true}};
    for (const auto& c : cases) {
        testing::clear();
        at(0);
        TcLoader loader(tc_good(1));
        (void)ask("k", c.force, loader);
        at(c.age);
        (void)ask("k", c.force, loader);
        EXPECT_EQ(loader.runs(), c.reads ? 2 : 1) << "force " << c.force << " age " << c.age;
    }
}

// The companion's own stale answer says "Refresh to read it again": a
// Refresh within the window must read, and a fresh answer is kept again.
TEST_F(TaskCache, TheCompanionsStaleAnswerIsReadAgainAtTheNextCall) {
    const std::string view = show_key("", "/p", 5);
    TcLoader loader(Json{{"ok", true}, {"n", 1}, {"stale", {{"age_s", 300}, {"code", "unreachable"}}}});
    EXPECT_TRUE(ask(view, true, loader).contains("stale"));
    // One second is well inside the forced window, so only the stale member explains this read.
    // The good answer it brings is then kept at second 2.
    at(1);
    loader.answer(tc_good(2));
    EXPECT_EQ(ask(view, true, loader), tc_good(2));
    at(2);
    EXPECT_EQ(ask(view, true, loader), tc_good(2));
    EXPECT_EQ(loader.runs(), 2) << "read again after the stale answer only";
    // An outage after it still hands back the stale answer as the last good one.
    testing::clear();
    loader.answer(Json{{"ok", true}, {"n", 1}, {"stale", {{"age_s", 300}}}});
    (void)ask(view, true, loader);
    loader.answer(Json{{"ok", false}, {"code", "offline"}, {"error", "no network"}});
    EXPECT_EQ(ask(view, true, loader)["n"], 1);
}

TEST_F(TaskCache, AHitHandsOutTheSameDocument) {
    TcLoader loader(tc_good(1));
    auto first = shared_once("k", false, loader.fn());
    auto second = shared_once("k", false, loader.fn());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->get(), second->get()) << "a hit copies nothing";
}

TEST_F(TaskCache, AForgottenFolderIsReadAgainAndItsOutageComesBackStale) {
    const std::string list = list_key("", "/p");
    const std::string view = show_key("", "/p", 4);
    const std::string other = list_key("", "/q");
    TcLoader loader(tc_good(1));
    for (const auto& k : {list, view, other}) (void)ask(k, false, loader);
    // Forgetting marks the answers as outdated but does not delete them, which is why the outage a
    // second later can still hand one back with its age.
    forget_tasks("/p");
    at(1);
    loader.answer(Json{{"ok", false}, {"code", "offline"}, {"error", "no network"}});
    const Json again = ask(list, false, loader);
    EXPECT_EQ(again.dump(), R"({"ok":true,"n":1,"stale":{"age_s":1,"code":"offline","error":"no network"}})");
    (void)ask(view, false, loader);
    (void)ask(other, false, loader);
    // Three first reads and two repeats make 5.
    EXPECT_EQ(loader.runs(), 5) << "the list and the view were read again, the other folder was not";
}

TEST_F(TaskCache, AHostsForgetLeavesThisComputersEntries) {
    TcLoader loader(tc_good(1));
    (void)ask(list_key("", "/p"), false, loader);
    (void)ask(list_key("h1", "/p"), false, loader);
    forget_tasks_at("h1", "/p");
    (void)ask(list_key("", "/p"), false, loader);
    (void)ask(list_key("h1", "/p"), false, loader);
    // Two first reads and one repeat, for the host's entry alone, make 3.
    EXPECT_EQ(loader.runs(), 3);
}

TEST_F(TaskCache, TenCallersShareOneRead) {
    count_waiters();
    TcLoader loader(tc_good(7));
    loader.hold(true);
    std::vector<Json> got(10);
    std::vector<std::thread> callers;
    // Each thread writes its own element of a vector that does not grow, so the results need no
    // lock. The index is copied because the loop goes on changing it.
    for (int i = 0; i < 10; ++i) callers.emplace_back([&, i] { got[i] = ask("k", false, loader); });
    loader.wait_runs(1);
    // One caller is in the loader and nine are waiting before the gate opens. Released earlier, a
    // late thread could simply find the stored answer, and sharing would not be tested.
    wait_waiters(9);
    loader.release();
    for (auto& t : callers) t.join();
    EXPECT_EQ(loader.runs(), 1);
    for (const auto& g : got) EXPECT_EQ(g, tc_good(7));
}

TEST_F(TaskCache, AForgetDuringAReadLeavesTheKeyDirtyAndALaterCallerReadsItself) {
    count_waiters();
    TcLoader loader(tc_good(1));
    loader.hold();
    Json first;
    std::thread reader([&] { first = ask("k", false, loader); });
    loader.wait_runs(1);
    forget_shared("k");
    // This caller arrives after the forget: the running read is too old for it.
    Json second;
    std::thread late([&] { second = ask("k", false, loader); });
    // Shows that the late caller waits for the running read instead of starting a second beside
    // it. Once released, it finds the key dirty and reads for itself.
    wait_waiters(1);
    loader.release();
    reader.join();
    late.join();
    EXPECT_EQ(loader.runs(), 2);
    EXPECT_EQ(first, tc_good(1));
    EXPECT_EQ(second, tc_good(1));
    auto slot = testing::slot("k");
    ASSERT_TRUE(slot);
    EXPECT_FALSE(slot->dirty) << "the late caller's read saw no forget";
}

TEST_F(TaskCache, AForgetDuringTheOnlyReadForcesOneMore) {
    TcLoader loader(tc_good(1));
    // Forgets the key from inside the read, which needs no second thread. The caller still gets
    // its answer, but the key stays dirty, so the next call reads once more and the third is a
    // hit.
    loader.on_run([] { forget_shared("k"); });
    (void)ask("k", false, loader);
    EXPECT_TRUE(testing::slot("k")->dirty);
    loader.on_run({});
    (void)ask("k", false, loader);
    (void)ask("k", false, loader);
    EXPECT_EQ(loader.runs(), 2);
}

TEST_F(TaskCache, AWaiterWhoseWaitRanOutReadsItself) {
    std::atomic<int> timeouts{0};
    // Reports that the time ran out at once, so the test covers the limit without sleeping.
    testing::set_wait([&](std::condition_variable&, std::unique_lock<std::mutex>&, std::chrono::seconds limit) {
        EXPECT_EQ(limit, 30s);
        ++timeouts;
        return false;  // thirty seconds passed
    });
    TcLoader loader(tc_good(1));
    // Holds only the first run, so the second caller's own read can finish while the first is
    // still stuck.
    loader.hold();
    std::thread reader([&] { (void)ask("k", false, loader); });
    loader.wait_runs(1);
    loader.answer(tc_good(2));
    EXPECT_EQ(ask("k", false, loader), tc_good(2)) << "its own read, while the first still runs";
    EXPECT_EQ(loader.runs(), 2);
    EXPECT_EQ(timeouts, 1);
    loader.release();
    reader.join();
}

TEST_F(TaskCache, FailuresAndTheStoredGoodAnswer) {
    const Json timeout = {{"ok", false}, {"code", "timeout"}, {"error", "slow"}};
    {
        TcLoader loader(timeout);
        EXPECT_EQ(ask("a", false, loader), timeout) << "nothing stored: handed back unchanged";
    }
    // An outage hands back the stored answer with a stale member, filling in the code and the
    // error where they are missing or no strings. account_changed and not_connected are no outages
    // and come through unchanged. At 70 seconds the stored answer is past its 60, so each case
    // does read.
    const struct {
        Json failed;
        std::string want;
    } cases[] = {
        {timeout, R"({"ok":true,"n":1,"stale":{"age_s":70,"code":"timeout","error":"slow"}})"},
        {Json{{"ok", false}}, R"({"ok":true,"n":1,"stale":{"age_s":70,"code":"unavailable","error":"Corvex could not answer."}})"},
        {Json{{"ok", false}, {"code", 5}, {"error", 6}},
         R"({"ok":true,"n":1,"stale":{"age_s":70,"code":"unavailable","error":"Corvex could not answer."}})"},
        {Json{{"ok", false}, {"code", "account_changed"}}, R"({"ok":false,"code":"account_changed"})"},
        {Json{{"ok", false}, {"code", "not_connected"}, {"error", "x"}},
         R"({"ok":false,"code":"not_connected","error":"x"})"},
    };
    for (const auto& c : cases) {
        testing::clear();
        at(0);
        TcLoader loader(tc_good(1));
        (void)ask("k", false, loader);
        at(70);
        loader.answer(c.failed);
        EXPECT_EQ(ask("k", false, loader).dump(), c.want);
        auto slot = testing::slot("k");
        ASSERT_TRUE(slot && slot->value);
        EXPECT_EQ(*slot->value->answer, tc_good(1)) << "a failure never replaces the good answer";
    }
}

TEST_F(TaskCache, AStaleAnswerReplacesTheGoodAnswersOwnStaleInPlace) {
    // The stale member sits in the middle here, so the dumped text shows that it is replaced where
    // it stands and not moved to the end.
    const Json good = {{"ok", true}, {"stale", nullptr}, {"tasks", Json::array()}};
    const Json stale = stale_of(good, 3, Json{{"code", "offline"}, {"error", "e"}});
    EXPECT_EQ(stale.dump(), R"({"ok":true,"stale":{"age_s":3,"code":"offline","error":"e"},"tasks":[]})");
}

TEST_F(TaskCache, AGoodAnswerOneDayOldIsDroppedAtTheNextRead) {
    // 86400 seconds are one day. One second less and the answer still covers an outage; at the
    // full day it is dropped and the failure itself comes back.
    for (const auto& [age, stale] : {std::pair{86399, true}, std::pair{86400, false}}) {
        testing::clear();
        at(0);
        TcLoader loader(tc_good(1));
        (void)ask("k", false, loader);
        at(age);
        loader.answer(Json{{"ok", false}, {"code", "offline"}, {"error", "e"}});
        const Json got = ask("k", false, loader);
        EXPECT_EQ(got["ok"], stale) << age;
        if (stale) {
            EXPECT_EQ(got["stale"]["age_s"], 86399);
        }
        EXPECT_EQ(testing::slot("k")->value.has_value(), stale) << age;
    }
}

TEST_F(TaskCache, AnAccountSwitchDuringAReadStoresNothing) {
    TcLoader loader(tc_good(1));
    loader.on_run([] { (void)account_scope::advance(); });
    // The result is empty, not a failure document: what was read belongs to the account that has
    // ended. The next call reads afresh.
    EXPECT_FALSE(shared_once("k", false, loader.fn()));
    EXPECT_FALSE(testing::slot("k")->value);
    loader.on_run({});
    EXPECT_EQ(ask("k", false, loader), tc_good(1));
    EXPECT_EQ(loader.runs(), 2);
}

TEST_F(TaskCache, AnAccountSwitchVoidsWhatWasReadBefore) {
    TcLoader loader(tc_good(1));
    (void)ask("k", false, loader);
    (void)account_scope::advance();
    auto slot = testing::slot("k");
    ASSERT_TRUE(slot);
    // The slot itself stays, without its answer and marked dirty, so nothing is left to hand out
    // as stale.
    EXPECT_FALSE(slot->value);
    EXPECT_TRUE(slot->dirty);
    loader.answer(Json{{"ok", false}, {"code", "offline"}});
    EXPECT_EQ(ask("k", false, loader)["ok"], false) << "the old account's list is never handed out as stale";
}

TEST_F(TaskCache, AboveFiveHundredAndTwelveTheLeastRecentlyAskedIdleSlotGoes) {
    TcLoader loader(tc_good(1));
    // Slot k0 is asked at second 0, k1 at second 1 and so on, which gives each its place in the
    // order of removal.
    for (int i = 0; i < 512; ++i) {
        at(i);
        (void)ask("k" + std::to_string(i), false, loader);
    }
    at(600);
    (void)ask("k0", false, loader);  // asked again: now the most recent
    (void)ask("new1", false, loader);
    // new1 met 512 slots, which is not above the limit, and made 513. new2 meets 513, so k1 goes
    // and the total stays the same.
    EXPECT_EQ(testing::slots(), 513u);
    (void)ask("new2", false, loader);
    EXPECT_EQ(testing::slots(), 513u);
    EXPECT_TRUE(testing::slot("k0"));
    EXPECT_FALSE(testing::slot("k1")) << "the least recently asked";
    EXPECT_TRUE(testing::slot("k2"));
}

TEST_F(TaskCache, ALoaderThatThrowsWakesTheWaitersAndReachesItsCaller) {
    count_waiters();
    TcLoader loader(tc_good(1));
    loader.hold(true);
    loader.throws();
    bool thrown = false;
    std::thread reader([&] {
        // An exception that left the thread's function would end the whole process, so each thread
        // catches its own.
        try {
            (void)shared_once("k", false, loader.fn());
        } catch (const std::runtime_error&) {
            thrown = true;
        }
    });
    loader.wait_runs(1);
    bool waiter_thrown = false;
    std::thread waiter([&] {
        try {
            (void)shared_once("k", false, loader.fn());
        } catch (const std::runtime_error&) {
            waiter_thrown = true;
        }
    });
    // The waiter has to be waiting before the gate opens, or it would start a read of its own
    // without ever being woken.
    wait_waiters(1);
    loader.release();
    reader.join();
    waiter.join();
    EXPECT_TRUE(thrown);
    EXPECT_TRUE(waiter_thrown) << "the waiter was woken and ran its own read";
    EXPECT_EQ(loader.runs(), 2);
    // Were the slot still marked as running, later callers would wait for a read that has already
    // ended.
    EXPECT_FALSE(testing::slot("k")->running);
    EXPECT_FALSE(testing::slot("k")->value);
}

// A missing or null code counts as an outage, and so does an answer that is no object. Codes are
// compared exactly, so "Timeout" is not one.
TEST(TaskCacheOutage, SixCodesAndNoCodeAreOutages) {
    const std::pair<Json, bool> cases[] = {
        {Json::object(), true},
        {Json{{"code", nullptr}}, true},
        {Json{{"code", "failed"}}, true},
        {Json{{"code", "timeout"}}, true},
        {Json{{"code", "offline"}}, true},
        {Json{{"code", "internal"}}, true},
        {Json{{"code", "unavailable"}}, true},
        {Json{{"code", "rate_limited"}}, true},
        {Json{{"code", "account_changed"}}, false},
        {Json{{"code", "Timeout"}}, false},
        {Json::array(), true},
    };
    for (const auto& [answer, is] : cases) EXPECT_EQ(outage(answer), is) << answer;
}

}  // namespace
}  // namespace corvex::cloud
