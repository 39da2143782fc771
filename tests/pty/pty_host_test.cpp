// Host terminals: what the reader does when the local ssh ends. Stand-ins
// for ssh are shell commands exiting with its codes; the reconnect hook is
// a counting fake; a back-off second lasts a few milliseconds.
#include "pty/pty.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "remote/host_sessions.hpp"
#include "support/event_host.hpp"
#include "support/fixtures.hpp"

namespace corvex::pty {
namespace {

using namespace std::chrono_literals;
using test::EventHost;
using Argv = std::vector<std::string>;

// Runs terminals that have a host name and a reconnect hook, so an exit of the local program may
// mean a dropped link and not the end of the run.
class PtyHostTest : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        // Must be set before a terminal starts, since the reader's waits are measured in this
        // unit.
        testing::set_backoff_second(2ms);
    }
    // The terminal is killed first, so a reader still waiting to reconnect stops before the unit
    // goes back to a full second. The unit is not held by the manager, so without the reset it
    // would carry over into later tests.
    void TearDown() override {
        (void)mgr.kill("h1");
        testing::set_backoff_second(1000ms);
        TempHomeTest::TearDown();
    }

    // The size of 90 by 30 is checked again after a reconnect. A failed start ends this helper
    // alone; the test goes on and fails at its next wait.
    void start(Argv argv, std::function<std::expected<Argv, std::string>()> hook, const std::string& id = "h1") {
        auto r = mgr.spawn(&host, id,
                           SpawnPlan{.argv = std::move(argv), .cwd = home().string(), .host = "build-1",
                                     .reconnect = std::move(hook), .cols = 90, .rows = 30});
        ASSERT_TRUE(r) << r.error().message;
    }

    // Returns a copy made under the lock, because the hooks may add to the list from a reader's
    // thread.
    std::vector<std::string> calls() {
        std::lock_guard l(m);
        return hook_calls;
    }
    // Gives the first exit event for the id; whether there was more than one has to be checked
    // with the host's count.
    std::optional<Json> exit_payload_seen(const std::string& id = "h1") {
        for (const auto& e : host.events())
            if (e.name == "pty-exit" && e.payload.value("id", "") == id) return e.payload;
        return std::nullopt;
    }

    // Declared before the manager and so destroyed after it: the manager's hooks and readers use
    // the host, the mutex and the list until they end.
    EventHost host;
    std::mutex m;
    std::vector<std::string> hook_calls;
    PtyManager mgr{EndHooks{
        .revoke_root = {},
        .revoke = [this](const std::string& id) { std::lock_guard l(m); hook_calls.push_back("revoke " + id); },
        .forget = [this](const std::string& id) { std::lock_guard l(m); hook_calls.push_back("forget " + id); },
        .registration_ended = {},
        .forget_run = [this](const std::string& id) { std::lock_guard l(m); hook_calls.push_back("forget_run " + id); },
    },
    // The reason of a start failure is the host sessions' to read.
    ReaderHooks{.start_failure = [](std::string_view tail) { return remote::start_failure(tail); }}};
};

TEST_F(PtyHostTest, EndCodesDecideReasonAndWhetherTheRunIsForgotten) {
    struct Case {
        std::string script;
        std::optional<std::string> reason;
    };
    const std::string marker(remote::kStartMarker);
    // With code 86 the text after the marker becomes the reason, without its line end. The same
    // code without the marker still gives a reason, a fixed one, while codes 0 and 3 give none.
    const Case cases[] = {
        {"printf '" + marker + " its tmux session is gone\\r\\n' >&2; exit 86", "its tmux session is gone"},
        {"echo plain; exit 86", "no reason given"},
        {"exit 0", std::nullopt},
        {"exit 3", std::nullopt},
    };
    int k = 0;
    for (const auto& c : cases) {
        // A fresh id for each case keeps the events of earlier cases out of the lookup, since the
        // host collects them all.
        const std::string id = "c" + std::to_string(++k);
        {
            std::lock_guard l(m);
            hook_calls.clear();
        }
        int reconnects = 0;
        start({"/bin/sh", "-c", c.script}, [&]() -> std::expected<Argv, std::string> {
            ++reconnects;
            return std::unexpected(std::string("no"));
        }, id);
        ASSERT_TRUE(host.wait_exit(id)) << c.script;
        // The whole payload is compared, so a reason key that is present but empty would fail the
        // cases that expect none.
        Json want = {{"id", id}};
        if (c.reason) want["reason"] = *c.reason;
        EXPECT_EQ(exit_payload_seen(id), want) << c.script;
        EXPECT_EQ(reconnects, 0);
        // These ends are final: the run is forgotten too, in this order, which a lost link does
        // not do.
        EXPECT_EQ(calls(), (std::vector<std::string>{"revoke " + id, "forget " + id, "forget_run " + id})) << c.script;
        EXPECT_TRUE(mgr.pids().empty());
    }
}

TEST_F(PtyHostTest, DroppedLinkReconnectsAndDeliversHeldInput) {
    // Longer than in the other tests, to leave time for typing during the first wait.
    testing::set_backoff_second(150ms);
    std::atomic<int> reconnects{0};
    start({"/bin/sh", "-c", "sleep 0.3; exit 255"}, [&]() -> std::expected<Argv, std::string> {
        // The first attempt fails and the second starts a cat with echo off, so the typed line can
        // come back only from the program itself. That shows it was delivered and not merely
        // displayed.
        if (++reconnects == 1) return std::unexpected(std::string("build-1 cannot be reached (refused)."));
        return Argv{"/bin/sh", "-c", "stty -echo; cat"};
    });
    // Typed while the link is down: held, then written to the new terminal.
    ASSERT_TRUE(host.wait_output("h1", "Reconnecting in 1 s"));
    ASSERT_TRUE(mgr.write("h1", "typed while away\n"));
    ASSERT_TRUE(host.wait_output("h1", "typed while away", 10s)) << host.output_of("h1");
    const std::string out = host.output_of("h1");
    EXPECT_NE(out.find(reconnect_notice("build-1", 1)), std::string::npos);
    EXPECT_NE(out.find("\x1b[2m[Corvex] build-1 cannot be reached (refused).\x1b[0m\r\n"), std::string::npos);
    EXPECT_NE(out.find(reconnect_notice("build-1", 2)), std::string::npos);
    EXPECT_EQ(reconnects.load(), 2);
    // To the front end it is still the same terminal: neither the drop nor the failed attempt is
    // reported as an exit.
    EXPECT_EQ(host.count("pty-exit", "h1"), 0u);
    ASSERT_TRUE(mgr.write("h1", "and after\n"));
    EXPECT_TRUE(host.wait_output("h1", "and after"));
    // The new program gets the size the terminal had, not a default.
    EXPECT_EQ(mgr.size_of("h1"), (std::pair<std::uint16_t, std::uint16_t>(90, 30)));
}

TEST_F(PtyHostTest, ThirtyQuickFailuresGiveUpAndKeepTheRun) {
    std::atomic<int> reconnects{0};
    // Each replacement fails at once as well, so no attempt counts as a recovery. The waits add up
    // to 1 + 2 + 4 + 8 + 16 + 25 * 30 = 781 back-off seconds, about 1.6 s at 2 ms each.
    start({"/bin/sh", "-c", "exit 255"}, [&]() -> std::expected<Argv, std::string> {
        ++reconnects;
        return Argv{"/bin/sh", "-c", "exit 255"};
    });
    ASSERT_TRUE(host.wait_exit("h1", 60s));
    EXPECT_EQ(exit_payload_seen(), (Json{{"id", "h1"}}));
    EXPECT_EQ(reconnects.load(), 30);
    // Kept: the session still runs on the host and can be attached again.
    EXPECT_EQ(calls(), (std::vector<std::string>{"revoke h1"}));
    const std::string out = host.output_of("h1");
    for (std::uint64_t s : {1, 2, 4, 8, 16, 30}) EXPECT_NE(out.find(reconnect_notice("build-1", s)), std::string::npos);
    // Doubling would reach 32 after 16, but the wait stops growing at 30.
    EXPECT_EQ(out.find(reconnect_notice("build-1", 32)), std::string::npos);
    EXPECT_TRUE(mgr.pids().empty());
}

TEST_F(PtyHostTest, KilledDuringBackOffStartsNothing) {
    testing::set_backoff_second(300ms);
    std::atomic<int> reconnects{0};
    start({"/bin/sh", "-c", "exit 255"}, [&]() -> std::expected<Argv, std::string> {
        ++reconnects;
        return Argv{"/bin/sh", "-c", "sleep 30"};
    });
    ASSERT_TRUE(host.wait_output("h1", "Reconnecting in 1 s"));
    // The kill lands inside the first wait and answers with the host's name, so the caller knows
    // where the run lives.
    EXPECT_EQ(mgr.kill("h1"), std::optional<std::string>("build-1"));
    // Twice the length of the wait that was cut short, so a reconnect still pending would have
    // happened by now.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(reconnects.load(), 0);
    EXPECT_TRUE(mgr.pids().empty());
    EXPECT_EQ(host.count("pty-exit", "h1"), 0u);
}

TEST(PtyHostText, BackOffAndNotice) {
    // The wait is 2 to the power of n seconds, capped at 30: n = 4 gives 16, and n = 5 would give
    // 32 and gets 30.
    const std::pair<std::uint32_t, std::uint64_t> cases[] = {{0, 1}, {1, 2}, {3, 8}, {4, 16}, {5, 30}, {7, 30}, {29, 30}};
    for (auto [n, s] : cases) EXPECT_EQ(backoff_seconds(n), s) << n;
    EXPECT_EQ(reconnect_notice("b", 4),
              "\r\n\x1b[2m[Corvex] The connection to b dropped; the agent keeps running there. Reconnecting in 4 s\u2026 "
              "What you type now is sent once it is back.\x1b[0m\r\n");
}

}  // namespace
}  // namespace corvex::pty
