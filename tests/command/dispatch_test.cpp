/*
 * Sends commands through a Dispatcher built over a Registry and a recording host, and checks which
 * names are found, the exact rejection texts, and how often and on which thread a command answers.
 * Each fixture test calls make, which registers the built-in command groups plus the handlers the
 * test supplies, then sends a name with a JSON or bytes payload. The stop generation and the
 * unsaved count are process-wide atomics shared with the commands, so they are zeroed before use.
 * Async commands answer from another thread, so their replies come back through atomics, a mutex
 * or a promise.
 */
#include "command/dispatch.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/shell_commands.hpp"
#include "app/state_setup.hpp"
#include "cloud/cloud_connect.hpp"
#include "cloud/connect_run.hpp"
#include "cloud/managed.hpp"
#include "code/commands.hpp"
#include "code/quit.hpp"
#include "command/registry.hpp"
#include "support/answer_check.hpp"
#include "support/recording_host.hpp"

namespace corvex::command {
namespace {

using namespace std::chrono_literals;
using test::invoke;
using test::json_payload;

class DispatchTest : public ::testing::Test {
protected:
    // Builds the dispatcher over the shell's own commands plus `extra`.
    // Process-wide values start from launch state, also when tests share a process.
    void SetUp() override {
        // Both values outlive a single test. Without this reset, the 18446744073709551615 that one
        // test leaves in the stop generation would keep a later cancel of run 7 from showing up as
        // 7.
        cloud_connect::STOPPED.store(0);
        code::UNSAVED.store(0);
    }

    // Each call replaces m_dispatcher, so a reference from an earlier call in the same test would
    // dangle. Handlers in `extra` often capture the test's locals by reference, so they must have
    // finished before the test body returns.
    Dispatcher& make(const std::function<void(Registry&)>& extra = {}) {
        auto registry = std::make_shared<Registry>();
        app::shell_commands::register_commands(*registry);
        code::register_commands(*registry);
        // The sign-in's cancel and the managed view, small commands of the
        // cloud link; the cancel needs no keys.
        cloud_connect::register_commands(*registry, cloud_connect::KeyBinders{});
        managed::register_commands(*registry);
        if (extra) {
            // The tests' own functions answer under real names as they please.
            const test::UncheckedAnswers stand_ins;
            // The guard is in scope only while `extra` registers; the built-in groups above are
            // added without it.
            extra(*registry);
        }
        // The registry is shared with the dispatcher, but the host goes in as a raw pointer, so
        // the fixture has to keep it alive.
        m_dispatcher = std::make_unique<Dispatcher>(registry, &m_host);
        return *m_dispatcher;
    }

    // Declared before m_dispatcher because members are destroyed in reverse order: the dispatcher,
    // which was given this host's address, goes first.
    test::RecordingHost m_host;
    std::unique_ptr<Dispatcher> m_dispatcher;
};

// No handler is registered for spawn_session here, yet it counts as found: that depends on the
// command table, not on the registry. The refused names try a capital letter, a trailing blank, a
// bare prefix and a plugin-style name.
TEST_F(DispatchTest, NamesMatchOnlyExactly) {
    auto& d = make();
    auto found = invoke(d, "spawn_session", json_payload("{}"));
    EXPECT_TRUE(found.found);
    for (const char* name : {"Spawn_session", "spawn_session ", "spawn", "plugin:dialog|open"}) {
        int replies = 0;
        EXPECT_FALSE(d.dispatch(name, json_payload("{}"), [&](Result<Json>) { ++replies; })) << name;
        EXPECT_EQ(replies, 0) << "a name outside the table is left to the shell to answer";
    }
}

// Async commands may answer after dispatch has returned, so the found count can be checked at once
// while the reply count has to be waited for.
TEST_F(DispatchTest, EveryTableNameIsFoundAndAnsweredOnce) {
    auto& d = make();
    std::atomic<int> replies{0};
    int found = 0;
    for (const auto& row : command_table()) {
        // A bytes payload: commands that read an argument refuse it, and the
        // rest act only on the recording host.
        if (d.dispatch(std::string(row.name), RawBytes{}, [&](Result<Json>) { ++replies; })) ++found;
    }
    const int rows = static_cast<int>(command_table().size());
    EXPECT_EQ(found, rows);
    auto until = std::chrono::steady_clock::now() + 60s;
    while (replies.load() < rows && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    // The loop above stops as soon as there are enough replies. This pause gives a second reply to
    // the same call time to arrive, so the equality below can catch duplicates as well as missing
    // answers.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(replies.load(), rows);
}

// With no handler registered, the call still gets exactly one reply, a fixed sentence, on the sync
// and the async route alike.
TEST_F(DispatchTest, TableCommandWithoutModuleIsFoundButSaysSo) {
    auto& d = make();
    for (const char* name : {"spawn_session", "resize_pty"}) {  // one async, one sync
        auto a = invoke(d, name, json_payload("{}"));
        ASSERT_TRUE(a.answered) << name;
        EXPECT_EQ(a.rejection, "This command is not available in this build yet.");
        EXPECT_EQ(a.replies, 1);
    }
}

struct RejectionCase {
    const char* name;
    const char* payload;
    const char* rejection;
};

// The texts are compared in full, including the integer type that each command expects: u64 for
// `run`, u32 for `count` and `n`.
TEST_F(DispatchTest, ArgumentRejectionsUseTheFixedTexts) {
    auto& d = make();
    // An array payload such as [7] has no keys, so it is reported as a missing key and not as a
    // wrong type. Integers out of range are an invalid value: -1, and 4294967296, which is one
    // more than the largest u32. The fraction 2.5 is an invalid type instead.
    const RejectionCase cases[] = {
        {"cloud_connect_cancel", "{}",
         "invalid args `run` for command `cloud_connect_cancel`: command cloud_connect_cancel missing required key run"},
        {"cloud_connect_cancel", "[7]",
         "invalid args `run` for command `cloud_connect_cancel`: command cloud_connect_cancel missing required key run"},
        {"cloud_connect_cancel", R"({"run":-1})",
         "invalid args `run` for command `cloud_connect_cancel`: invalid value: integer `-1`, expected u64"},
        {"cloud_connect_cancel", R"({"run":"7"})",
         "invalid args `run` for command `cloud_connect_cancel`: invalid type: string \"7\", expected u64"},
        {"dock_badge", R"({"count":-1})",
         "invalid args `count` for command `dock_badge`: invalid value: integer `-1`, expected u32"},
        {"dock_badge", R"({"count":4294967296})",
         "invalid args `count` for command `dock_badge`: invalid value: integer `4294967296`, expected u32"},
        {"dock_badge", R"({"count":2.5})",
         "invalid args `count` for command `dock_badge`: invalid type: floating point `2.5`, expected u32"},
        {"code_unsaved", R"({"n":null})",
         "invalid args `n` for command `code_unsaved`: invalid type: null, expected u32"},
        {"code_unsaved", R"({"n":true})",
         "invalid args `n` for command `code_unsaved`: invalid type: boolean `true`, expected u32"},
    };
    for (const auto& c : cases) {
        auto a = invoke(d, c.name, json_payload(c.payload));
        ASSERT_TRUE(a.answered) << c.name << " " << c.payload;
        EXPECT_FALSE(a.value) << c.name << " " << c.payload;
        EXPECT_EQ(a.rejection, c.rejection) << c.payload;
    }
}

// The same kind of payload has two outcomes: cloud_connect_cancel reads `run` and refuses it,
// while computer_name and quick_look_close read no argument and run as usual.
TEST_F(DispatchTest, BytesPayloadIsRefusedOnlyWhereAValueIsRead) {
    std::atomic<int> ran{0};
    auto& d = make([&](Registry& r) {
        r.add("computer_name", [&](Call& call) -> Result<Json> {
            ++ran;
            // The payload was dropped when the task was made.
            EXPECT_TRUE(std::holds_alternative<Json>(call.payload()));
            return Json("host");
        });
    });
    auto refused = invoke(d, "cloud_connect_cancel", RawBytes{"\x01\x02"});
    EXPECT_EQ(refused.rejection,
              "invalid args `run` for command `cloud_connect_cancel`: command cloud_connect_cancel expected a value "
              "for key run but the IPC call used a bytes payload");

    auto accepted = invoke(d, "computer_name", RawBytes{"\x01\x02"});
    ASSERT_TRUE(accepted.value);
    EXPECT_EQ(*accepted.value, Json("host"));
    EXPECT_EQ(ran.load(), 1);

    // A command with nothing to return answers JSON null. `value` is then set and holds null,
    // unlike a rejection, where `value` is empty.
    auto plain = invoke(d, "quick_look_close", RawBytes{"abc"});
    ASSERT_TRUE(plain.value);
    EXPECT_TRUE(plain.value->is_null());
}

TEST_F(DispatchTest, ExtraMembersAreIgnored) {
    auto& d = make();
    auto a = invoke(d, "dock_badge", json_payload(R"({"count":5,"label":"x","window":"other"})"));
    ASSERT_TRUE(a.value) << a.rejection;
    EXPECT_TRUE(a.value->is_null());
    auto m = invoke(d, "managed_config", json_payload(R"({"anything":[1,2]})"));
    ASSERT_TRUE(m.value);
    // Comparing the dumped text also fixes the order of the keys, which a comparison by member
    // would not.
    EXPECT_EQ(m.value->dump(),
              R"({"managed":false,"location":null,"org":null,"url":null,"updates_mode":null,"feed":null,)"
              R"("error":null,"enrollment":false,"held":null})");
}

// The stored value is a running maximum: runs 7, 3, 9 leave 7, 7, 9. The lower run 3 is still
// answered with null, not rejected. The last number is the largest u64, and the refused call
// without `run` leaves it in place.
TEST_F(DispatchTest, CloudConnectCancelOnlyRaisesTheStopGeneration) {
    auto& d = make();
    auto step = [&](const char* payload) {
        auto a = invoke(d, "cloud_connect_cancel", json_payload(payload));
        EXPECT_TRUE(a.value && a.value->is_null()) << a.rejection;
        return cloud_connect::STOPPED.load();
    };
    EXPECT_EQ(step(R"({"run":7})"), 7u);
    EXPECT_EQ(step(R"({"run":3})"), 7u);
    EXPECT_EQ(step(R"({"run":9})"), 9u);
    EXPECT_EQ(step(R"({"run":18446744073709551615})"), 18446744073709551615u);
    invoke(d, "cloud_connect_cancel", json_payload("{}"));
    EXPECT_EQ(cloud_connect::STOPPED.load(), 18446744073709551615u);
}

// Thread t raises i * 8 + t, so the eight threads together send each number from 0 to 15999 once,
// and 1999 * 8 + 7 = 15999 must remain. A separate load, compare and store in raise_stop could let
// a lower number overwrite a higher one. The fixture is not used here, so the test zeroes the
// value itself.
TEST(CloudConnect, ConcurrentCancelsKeepTheHighest) {
    cloud_connect::STOPPED.store(0);
    std::vector<std::thread> threads;
    for (std::uint64_t t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (std::uint64_t i = 0; i < 2000; ++i) cloud_connect::raise_stop(i * 8 + t);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(cloud_connect::STOPPED.load(), 1999u * 8 + 7);
}

// exit_guard returns true while the count is 2 and false once code_quit has set it to 0, so the
// two guard checks must stay on either side of the quit call.
TEST_F(DispatchTest, UnsavedCountAndQuit) {
    auto& d = make();
    ASSERT_TRUE(invoke(d, "code_unsaved", json_payload(R"({"n":2})")).value);
    EXPECT_EQ(code::UNSAVED.load(), 2u);
    for (const char* bad : {R"({"n":-1})", R"({"n":4294967296})", "{}"}) {
        EXPECT_FALSE(invoke(d, "code_unsaved", json_payload(bad)).value) << bad;
        EXPECT_EQ(code::UNSAVED.load(), 2u) << "a refused call keeps the count";
    }
    EXPECT_TRUE(code::exit_guard(m_host, std::nullopt));

    auto quit = invoke(d, "code_quit", json_payload("{}"));
    ASSERT_TRUE(quit.value && quit.value->is_null());
    EXPECT_EQ(code::UNSAVED.load(), 0u);
    // The braces make a list with the single element 0: one exit request, with code 0.
    EXPECT_EQ(m_host.exit_requests(), std::vector<int>{0});
    EXPECT_FALSE(code::exit_guard(m_host, std::nullopt));
}

// The same handler is called twice on one dispatcher with only manage in between, so state can be
// handed over after the commands are registered and already being served.
TEST_F(DispatchTest, StateIsRefusedUntilManaged) {
    auto& d = make([](Registry& r) {
        r.add("load_workspace", [](Call& call) -> Result<Json> {
            // A failure of call.state() leaves the handler here and becomes the command's
            // rejection, which is the text checked below.
            TRY(auto state, call.state());
            return Json(state->workspace_file.string());
        });
    });
    auto before = invoke(d, "load_workspace", json_payload("{}"));
    EXPECT_EQ(before.rejection,
              "state not managed for field `state` on command `load_workspace`. You must call `.manage()` before "
              "using this command");
    d.manage(app::make_app_state({.data_dir = "/data", .hook_token = "h", .agent_token = "a"}));
    auto after = invoke(d, "load_workspace", json_payload("{}"));
    ASSERT_TRUE(after.value) << after.rejection;
    EXPECT_EQ(*after.value, Json("/data/workspace.json"));
}

TEST_F(DispatchTest, SyncRunsOnTheCallingThreadAsyncElsewhere) {
    // Plain ids are enough because each is read only after its call has answered.
    std::thread::id sync_thread, async_thread;
    auto& d = make([&](Registry& r) {
        r.add("session_name", [&](Call&) -> Result<Json> {
            sync_thread = std::this_thread::get_id();
            return Json(nullptr);
        });
        r.add("git_origin", [&](Call&) -> Result<Json> {
            async_thread = std::this_thread::get_id();
            return Json(nullptr);
        });
    });
    // A plain bool works because a sync command replies inside dispatch. If the reply came later,
    // the check right after the call would see false.
    bool answered_before_return = false;
    d.dispatch("session_name", json_payload("{}"), [&](Result<Json>) { answered_before_return = true; });
    EXPECT_TRUE(answered_before_return);
    EXPECT_EQ(sync_thread, std::this_thread::get_id());
    ASSERT_TRUE(invoke(d, "git_origin", json_payload("{}")).answered);
    EXPECT_NE(async_thread, std::this_thread::get_id());
}

// The slow call is sent first and held until the fast one has answered. If async calls queued
// behind one another, the 5 s wait for the first reply would run out before the slow handler's own
// 10 s limit.
TEST_F(DispatchTest, AsyncCallsAnswerInTheOrderTheyFinish) {
    std::promise<void> release_slow;
    // A shared_future can be copied into the handler, while a plain future can only be moved.
    auto slow_may_finish = release_slow.get_future().share();
    auto& d = make([&](Registry& r) {
        r.add("git_fetch", [slow_may_finish](Call&) -> Result<Json> {
            if (slow_may_finish.wait_for(10s) != std::future_status::ready) return fail("slow was never released");
            return Json("slow");
        });
        r.add("git_file", [](Call&) -> Result<Json> { return Json("fast"); });
    });
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> order;
    // Replies may come from different threads, so the list is changed under the mutex. Each
    // dispatch may copy this lambda, but the captured references still lead to the same list.
    auto record = [&](Result<Json> r) {
        std::lock_guard lock(m);
        order.push_back(r ? r->get<std::string>() : r.error().message);
        cv.notify_all();
    };
    ASSERT_TRUE(d.dispatch("git_fetch", json_payload("{}"), record));
    ASSERT_TRUE(d.dispatch("git_file", json_payload("{}"), record));
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !order.empty(); })) << "the fast call waited behind the slow one";
        EXPECT_EQ(order, std::vector<std::string>{"fast"});
    }
    release_slow.set_value();
    // The earlier lock ended with its block. Locking a std::mutex again on a thread that already
    // holds it is undefined.
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<std::string>{"fast", "slow"}));
}

// With a cap of 32, for example, the first 32 calls would see `started` stop at 32, give up after
// 10 s and answer false, so `ok` could not reach 64.
TEST_F(DispatchTest, ManyBlockedAsyncCallsAllRunAtOnce) {
    // Every call waits until all have started: any cap on running tasks would hang here.
    constexpr int N = 64;
    std::atomic<int> started{0};
    auto& d = make([&](Registry& r) {
        r.add("git_pull", [&](Call&) -> Result<Json> {
            ++started;
            auto until = std::chrono::steady_clock::now() + 10s;
            while (started.load() < N && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
            return Json(started.load() >= N);
        });
    });
    std::atomic<int> ok{0}, answers{0};
    for (int i = 0; i < N; ++i) {
        d.dispatch("git_pull", json_payload("{}"), [&](Result<Json> r) {
            // `ok` is raised before `answers`, so once the wait below sees 64 answers, every
            // success has been counted.
            if (r && r->get<bool>()) ++ok;
            ++answers;
        });
    }
    // The limit is longer than the handlers' own 10 s, so calls that give up still have time to
    // report.
    auto until = std::chrono::steady_clock::now() + 15s;
    while (answers.load() < N && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(ok.load(), N);
}

// One handler throws a std::exception and the other an int, so catching std::exception alone would
// not be enough. Both get the same sentence apart from the command name, and "boom" does not
// appear in it.
TEST_F(DispatchTest, AThrowingCommandIsAnsweredOnceWithASentence) {
    auto& d = make([](Registry& r) {
        r.add("git_push", [](Call&) -> Result<Json> { throw std::runtime_error("boom"); });
        r.add("reveal", [](Call&) -> Result<Json> { throw 42; });
    });
    for (const char* name : {"git_push", "reveal"}) {
        auto a = invoke(d, name, json_payload("{}"));
        ASSERT_TRUE(a.answered) << name;
        EXPECT_EQ(a.replies, 1);
        EXPECT_EQ(a.rejection, fmt::format("The app hit an internal error while running {}. Try again; if it keeps "
                                           "happening, restart the app.",
                                           name));
    }
}

TEST_F(DispatchTest, CommandErrorsReachTheFrontEndWordForWord) {
    auto& d = make([](Registry& r) {
        // Only the first argument of fail reaches the rejection; the "x" does not show up there.
        r.add("git_stage", [](Call&) -> Result<Json> { return fail("Nothing was staged; pick a file first.", "x"); });
    });
    EXPECT_EQ(invoke(d, "git_stage", json_payload("{}")).rejection, "Nothing was staged; pick a file first.");
}

// The handler waits on `go`, which is set only after the dispatcher is destroyed, so the reply has
// to come from a task that no longer has a dispatcher.
TEST_F(DispatchTest, TasksOutliveTheDispatcher) {
    std::promise<void> go;
    auto may_finish = go.get_future().share();
    std::promise<std::string> answer;
    auto& d = make([may_finish](Registry& r) {
        r.add("git_commit", [may_finish](Call& call) -> Result<Json> {
            may_finish.wait();
            return Json(call.name());
        });
    });
    d.dispatch("git_commit", json_payload("{}"), [&](Result<Json> r) { answer.set_value(r ? r->dump() : "error"); });
    // Destroying the dispatcher must not wait for its tasks: the handler is released only on the
    // next line, so a destructor that joined would block for good.
    m_dispatcher.reset();
    go.set_value();
    auto f = answer.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    // The reply was dumped as JSON, so the name keeps its quotes.
    EXPECT_EQ(f.get(), "\"git_commit\"");
}

}  // namespace
}  // namespace corvex::command
