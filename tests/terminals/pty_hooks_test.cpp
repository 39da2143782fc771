// The terminals' readers as the app installs them: status reports, the share
// runs and a host terminal's start failure.
#include "terminals/pty_hooks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "agents/session_ids.hpp"
#include "pty/pty.hpp"
#include "remote/host_sessions.hpp"
#include "support/event_host.hpp"
#include "support/fixtures.hpp"

namespace corvex::terminals {
namespace {

using namespace std::chrono_literals;
using test::EventHost;

class PtyHooksWiringTest : public test::TempHomeTest {
protected:
    void TearDown() override {
        for (const auto& id : m_started) (void)mgr.kill(id);
        test::TempHomeTest::TearDown();
    }

    void start(const std::string& id, std::vector<std::string> argv, bool host_terminal = false) {
        m_started.push_back(id);
        pty::SpawnPlan plan{.argv = std::move(argv), .cwd = home().string()};
        if (host_terminal) {
            plan.host = "build-1";
            plan.reconnect = []() -> std::expected<std::vector<std::string>, std::string> {
                return std::unexpected(std::string("no"));
            };
        }
        auto r = mgr.spawn(&host, id, std::move(plan));
        ASSERT_TRUE(r) << r.error().message;
    }

    EventHost host;
    pty::PtyManager mgr{pty::EndHooks{}, reader_hooks()};

private:
    std::vector<std::string> m_started;
};

TEST_F(PtyHooksWiringTest, StatusReportFollowsItsOutputChunk) {
    start("osc", {"/bin/sh", "-c", "printf 'x\\033]7501;state=working;msg=hi%%20there\\007y'"});
    ASSERT_TRUE(host.wait_exit("osc"));
    auto ev = host.events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].name, "pty-output");
    EXPECT_EQ(ev[1].name, "agent-event");
    EXPECT_EQ(ev[1].payload["ws_session"], "osc");
    EXPECT_EQ(ev[1].payload["driver"], "osc");
    EXPECT_EQ(ev[1].payload["event"]["state"], "working");
    EXPECT_EQ(ev[1].payload["event"]["msg"], "hi there");
    EXPECT_EQ(ev[2].name, "pty-exit");
}

TEST_F(PtyHooksWiringTest, EndOfATerminalDropsItFromTheShareRuns) {
    agents::share_run_started("sr");
    start("sr", {"/bin/sh", "-c", "exit 0"});
    ASSERT_TRUE(host.wait_exit("sr"));
    EXPECT_FALSE(std::ranges::count(test::listed_share_runs(), "sr") == 1);
}

TEST_F(PtyHooksWiringTest, HostTerminalThatCouldNotAttachSaysWhy) {
    const std::string marker(remote::kStartMarker);
    start("h1", {"/bin/sh", "-c", "printf '" + marker + " its tmux session is gone\\r\\n' >&2; exit 86"}, true);
    ASSERT_TRUE(host.wait_exit("h1"));
    int exits = 0;
    for (const auto& e : host.events()) {
        if (e.name != "pty-exit") continue;
        ++exits;
        EXPECT_EQ(e.payload, (Json{{"id", "h1"}, {"reason", "its tmux session is gone"}}));
    }
    EXPECT_EQ(exits, 1);
}

}  // namespace
}  // namespace corvex::terminals
