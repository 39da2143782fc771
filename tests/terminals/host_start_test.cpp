// A host session end to end: `spawn_session` on a host reached through a
// real sshd, its terminal in a real pseudo-terminal, the link dropped and
// the host stopped under it.
#include "terminals/host_start.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app/app_state.hpp"
#include "remote/host_runs.hpp"
#include "remote/remote.hpp"
#include "support/event_host.hpp"
#include "support/sshd.hpp"
#include "terminals/pty.hpp"
#include "terminals/spawn_session.hpp"

namespace corvex::terminals {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class HostStartTest : public test::SshdTest {
protected:
    void SetUp() override {
        SshdTest::SetUp();
        remote::init(app_data());
        remote::testing::reset_runs();
        fs::create_directories(sshd->host_home() / "src" / "app");
        state = std::make_unique<app::AppState>(app::AppStateOptions{
            .data_dir = app_data(), .hook_token = "abc123", .agent_token = "agent-1", .hook_port = 9});
    }
    void TearDown() override {
        pty::testing::set_backoff_second(1000ms);
        state.reset();
        (void)remote::run(sshd->alias(), "tmux -L cloud kill-server 2>/dev/null; true", 15s);
        SshdTest::TearDown();
    }

    Result<std::uint32_t> spawn(const std::string& id) {
        SpawnArgs a;
        a.id = id;
        a.kind = "shell";
        a.cwd = "~/src/app";
        a.host = sshd->alias();
        a.cols = 100;
        a.rows = 30;
        return start_on_host(a, SpawnPlace{.terminals = state->pty, .host = &events, .data_dir = app_data(),
                                           .queen_dir = {}, .state = state.get()});
    }
    std::optional<std::string> tmux_has(const std::string& id) {
        auto o = remote::run(sshd->alias(), "tmux -L cloud has-session -t =" + remote::tmux_name(id) + " && echo yes", 15s);
        if (!o) return std::nullopt;
        return o->out;
    }

    test::EventHost events;
    std::unique_ptr<app::AppState> state;
};

TEST_F(HostStartTest, StartTypeDropReconnectAndKill) {
    auto pid = spawn("h-1");
    ASSERT_TRUE(pid) << pid.error().message;
    const auto run = remote::host_run("h-1");
    ASSERT_TRUE(run);
    EXPECT_TRUE(fs::exists(sshd->host_home() / ".local/share/cloud-remote/tmux.conf"));
    ASSERT_TRUE(state->pty.write("h-1", "echo mark-$((6*7))\r"));
    ASSERT_TRUE(events.wait_output("h-1", "mark-42", 20s)) << events.output_of("h-1");

    // Every connection drops: the terminal says so, holds what is typed and
    // comes back to the same pane.
    pty::testing::set_backoff_second(100ms);
    sshd->drop_connections();
    ASSERT_TRUE(events.wait_output("h-1", "dropped; the agent keeps running there", 20s));
    ASSERT_TRUE(state->pty.write("h-1", "echo back-$((5*5))\r"));
    ASSERT_TRUE(events.wait_output("h-1", "back-25", 30s)) << events.output_of("h-1");
    EXPECT_EQ(remote::host_run("h-1"), run);

    // Ended for good: nothing of the session is left on the host.
    (void)state->pty.kill("h-1");
    remote::forget_run("h-1");
    remote::end_session(sshd->alias(), "h-1");
    EXPECT_EQ(tmux_has("h-1"), std::optional<std::string>(""));
}

TEST_F(HostStartTest, AStoppedHostGivesUpAfterThirtyAttemptsAndKeepsTheRun) {
    ASSERT_TRUE(spawn("h-2"));
    ASSERT_TRUE(state->pty.write("h-2", "echo up-$((1+1))\r"));
    ASSERT_TRUE(events.wait_output("h-2", "up-2", 20s));
    pty::testing::set_backoff_second(1ms);
    sshd->stop();
    ASSERT_TRUE(events.wait_exit("h-2", 120s));
    EXPECT_TRUE(remote::host_run("h-2"));
    sshd->start();
    EXPECT_EQ(tmux_has("h-2"), std::optional<std::string>("yes\n"));
}

TEST_F(HostStartTest, AReplacedSessionEndsWithItsReason) {
    ASSERT_TRUE(spawn("h-3"));
    ASSERT_TRUE(state->pty.write("h-3", "echo up-$((1+2))\r"));
    ASSERT_TRUE(events.wait_output("h-3", "up-3", 20s));
    auto run = remote::host_run("h-3");
    ASSERT_TRUE(run);
    // Someone else's session under the name: the attached terminal ends with
    // its session (the run is forgotten), and an attach of the old run refuses.
    ASSERT_TRUE(remote::run(sshd->alias(), "tmux -L cloud new-session -d -s keep cat; tmux -L cloud kill-session -t =cloud-h-3; tmux -L cloud new-session -d -s cloud-h-3 cat", 15s));
    ASSERT_TRUE(events.wait_exit("h-3", 20s));
    EXPECT_FALSE(remote::host_run("h-3"));
    auto argv = remote::attach_argv(sshd->alias(), sshd->host_home().string(), "h-3", *run, false, 30);
    ASSERT_TRUE(state->pty.spawn(&events, "h-3b",
                                 pty::SpawnPlan{.argv = argv, .cwd = root().string(), .host = sshd->alias(),
                                                .reconnect = [] { return std::expected<std::vector<std::string>, std::string>(std::unexpected(std::string("no"))); },
                                                .cols = 80, .rows = 24}));
    ASSERT_TRUE(events.wait_exit("h-3b", 20s));
    bool seen = false;
    for (const auto& e : events.events())
        if (e.name == "pty-exit" && e.payload.value("id", "") == "h-3b")
            seen = e.payload.value("reason", "") ==
                   "its tmux session there is no longer the one Corvex started. Start the session again.";
    EXPECT_TRUE(seen) << events.output_of("h-3b");
}

}  // namespace
}  // namespace corvex::terminals
