// A host session end to end: `spawn_session` on a host reached through a
// real sshd, its terminal in a real pseudo-terminal, the link dropped and
// the host stopped under it.
#include "terminals/host_start.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <thread>

#include "agents/neighbours.hpp"
#include "app/app_state.hpp"
#include "companion/instance_testing.hpp"
#include "decisions/rules.hpp"
#include "app/call.hpp"
#include "attach/registers.hpp"
#include "hooks/hooks.hpp"
#include "hooks/settings.hpp"
#include "remote/master.hpp"
#include "rights/hook_check.hpp"
#include "rights/worktrees.hpp"
#include "support/fake_claude.hpp"
#include "support/fake_corvex.hpp"
#include "support/script_server.hpp"
#include "terminals/host_claude.hpp"
#include <cstdlib>

#include "remote/host_runs.hpp"
#include "remote/host_sessions.hpp"
#include "remote/remote.hpp"
#include "support/event_host.hpp"
#include "support/sshd.hpp"
#include "terminals/pty.hpp"
#include "terminals/spawn_session.hpp"
#include "terminals/terminals.hpp"

namespace corvex::terminals {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fixture the suites below build on. The base supplies a real sshd, each test gets its own
// AppState whose `pty` runs the terminals, and `events` gathers their output and exits. Tests
// drive a session by its id and then ask the host's tmux directly, so both ends of the link are
// checked.
class HostStartTest : public test::SshdTest {
protected:
    void SetUp() override {
        // As a desktop launcher starts the app: no terminal type to inherit,
        // for the fixture's own programs either (the host agent tests too).
        if (const char* term = std::getenv("TERM")) saved_term = term;
        ::unsetenv("TERM");
        // Comes after the unset because a child process copies the environment as it stands when
        // it is started.
        SshdTest::SetUp();
        remote::init(app_data());
        // Runs are looked up by session id through free functions, outside `state`, so a fresh
        // AppState alone would not clear what an earlier test in the same process recorded.
        remote::testing::reset_runs();
        // The folder that `~/src/app` names on the host; the sessions of these tests start in it.
        fs::create_directories(sshd->host_home() / "src" / "app");
        state = std::make_unique<app::AppState>(app::AppStateOptions{
            .data_dir = app_data(), .hook_token = "abc123", .agent_token = "agent-1", .hook_port = 9});
    }
    void TearDown() override {
        // The backoff unit is a process-wide setting that tests shrink to as little as 1 ms; it
        // goes back to one second here so the next test does not inherit it.
        pty::testing::set_backoff_second(1000ms);
        state.reset();
        (void)remote::run(sshd->alias(), "tmux -L cloud kill-server 2>/dev/null; true", 15s);
        // If TERM was unset when the test began there is nothing to restore, and it stays unset.
        if (saved_term) ::setenv("TERM", saved_term->c_str(), 1);
        SshdTest::TearDown();
    }
    std::optional<std::string> saved_term;

    // Starts a plain shell session through `start_on_host`, with no agent involved. The result
    // holds the pid or an error whose message the tests compare, so a refused or cancelled start
    // comes back as a value.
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
    // Gives three answers: nullopt when the command could not be run on the host, an empty string
    // when tmux has no such session, and "yes\n" when it has. The tests compare with the exact
    // string, so an unreachable host cannot pass for a session that is gone. The `=` makes tmux
    // match the full name; without it `h-3` could also match a longer name that starts the same
    // way.
    std::optional<std::string> tmux_has(const std::string& id) {
        auto o = remote::run(sshd->alias(), "tmux -L cloud has-session -t =" + remote::tmux_name(id) + " && echo yes", 15s);
        if (!o) return std::nullopt;
        return o->out;
    }

    // Declared ahead of `state` so that it is destroyed after it: the terminals are handed a
    // pointer to this object and may still report to it while they shut down.
    test::EventHost events;
    std::unique_ptr<app::AppState> state;
};

TEST_F(HostStartTest, StartTypeDropReconnectAndKill) {
    auto pid = spawn("h-1");
    ASSERT_TRUE(pid) << pid.error().message;
    const auto run = remote::host_run("h-1");
    ASSERT_TRUE(run);
    EXPECT_TRUE(fs::exists(sshd->host_home() / ".local/share/cloud-remote/tmux.conf"));
    // The shell has to do the sum. The terminal echoes the typed text with `$((6*7))` in it, so
    // `mark-42` can come only from a shell that ran the line, not from the echo. The other tests
    // use the same trick with other numbers.
    ASSERT_TRUE(state->pty.write("h-1", "echo mark-$((6*7))\r"));
    ASSERT_TRUE(events.wait_output("h-1", "mark-42", 20s)) << events.output_of("h-1");

    // Every connection drops: the terminal says so, holds what is typed and
    // comes back to the same pane.
    pty::testing::set_backoff_second(100ms);
    // The shorter backoff is set before the drop so that the first wait between attempts already
    // uses it.
    sshd->drop_connections();
    ASSERT_TRUE(events.wait_output("h-1", "dropped; the agent keeps running there", 20s));
    // Sent as soon as the drop is reported, without waiting for the link to return. Waiting for
    // `back-25` then covers both the reattach and the delivery of this input.
    ASSERT_TRUE(state->pty.write("h-1", "echo back-$((5*5))\r"));
    ASSERT_TRUE(events.wait_output("h-1", "back-25", 30s)) << events.output_of("h-1");
    // An unchanged run means the terminal came back to the session it had, and that no new one was
    // started under the same name.
    EXPECT_EQ(remote::host_run("h-1"), run);

    // Ended for good: nothing of the session is left on the host.
    (void)state->pty.kill("h-1");
    // Three separate steps end a session: the local terminal is killed, the recorded run is
    // forgotten, and the tmux session on the host is ended. The check below then asks the host
    // itself.
    remote::forget_run("h-1");
    remote::end_session(sshd->alias(), "h-1");
    EXPECT_EQ(tmux_has("h-1"), std::optional<std::string>(""));
}

// Giving up on the link is not the end of the session. Stopping sshd leaves the tmux server
// running, so the local terminal exits while the recorded run and the host's session both stay.
// The 1 ms backoff unit is what lets the attempts run out well within the 120 s limit.
TEST_F(HostStartTest, AStoppedHostGivesUpAfterThirtyAttemptsAndKeepsTheRun) {
    ASSERT_TRUE(spawn("h-2"));
    ASSERT_TRUE(state->pty.write("h-2", "echo up-$((1+1))\r"));
    ASSERT_TRUE(events.wait_output("h-2", "up-2", 20s));
    pty::testing::set_backoff_second(1ms);
    sshd->stop();
    ASSERT_TRUE(events.wait_exit("h-2", 120s));
    EXPECT_TRUE(remote::host_run("h-2"));
    // The question to tmux travels over ssh too, so the daemon has to be back before it can be
    // asked.
    sshd->start();
    EXPECT_EQ(tmux_has("h-2"), std::optional<std::string>("yes\n"));
}

// Covers a session name that is taken over by another session. The extra `keep` session is made
// first because tmux by default ends its server with its last session; with `keep` there, the
// server outlives the killed `cloud-h-3` and the new one is made in the same server.
TEST_F(HostStartTest, AReplacedSessionEndsWithItsReason) {
    ASSERT_TRUE(spawn("h-3"));
    ASSERT_TRUE(state->pty.write("h-3", "echo up-$((1+2))\r"));
    ASSERT_TRUE(events.wait_output("h-3", "up-3", 20s));
    // Read before the replacement, since the run is forgotten once the terminal ends and the later
    // attach needs the old value.
    auto run = remote::host_run("h-3");
    ASSERT_TRUE(run);
    // Someone else's session under the name: the attached terminal ends with
    // its session (the run is forgotten), and an attach of the old run refuses.
    ASSERT_TRUE(remote::run(sshd->alias(), "tmux -L cloud new-session -d -s keep cat; tmux -L cloud kill-session -t =cloud-h-3; tmux -L cloud new-session -d -s cloud-h-3 cat", 15s));
    ASSERT_TRUE(events.wait_exit("h-3", 20s));
    EXPECT_FALSE(remote::host_run("h-3"));
    auto argv = remote::attach_argv(sshd->alias(), sshd->host_home().string(), "h-3", *run, false, 30);
    // Uses the id `h-3b` so that its exit event can be told apart from the one `h-3` already sent.
    // The `reconnect` callback returns an error, so an attempt to reconnect gets no new command to
    // run.
    ASSERT_TRUE(state->pty.spawn(&events, "h-3b",
                                 pty::SpawnPlan{.argv = argv, .cwd = root().string(), .host = sshd->alias(),
                                                .reconnect = [] { return std::expected<std::vector<std::string>, std::string>(std::unexpected(std::string("no"))); },
                                                .cols = 80, .rows = 24}));
    ASSERT_TRUE(events.wait_exit("h-3b", 20s));
    bool seen = false;
    // Both the id and the exact reason are compared, because an exit alone would also happen if
    // the attach failed for some other cause.
    for (const auto& e : events.events())
        if (e.name == "pty-exit" && e.payload.value("id", "") == "h-3b")
            seen = e.payload.value("reason", "") ==
                   "its tmux session there is no longer the one Corvex started. Start the session again.";
    EXPECT_TRUE(seen) << events.output_of("h-3b");
}

// A start stopped between its host steps: the fixture's step hook runs the
// kill or detach the person sends while the start is under way.
class HostStartCancelTest : public HostStartTest {
protected:
    // The order matters. The step hook goes first so that nothing can call back into a finished
    // test, whose locals the hook may have captured by reference. Then the clean-ups get time to
    // finish while the host is still up, and terminals left by a test that stopped early are
    // killed before the base tears down the state.
    void TearDown() override {
        testing::set_step_hook({});
        EXPECT_TRUE(testing::wait_cleanups(30s));
        for (const auto& [id, pid] : state->pty.pids()) (void)state->pty.kill(id);
        HostStartTest::TearDown();
    }
    // Runs `act` once, at the first checkpoint named `step`.
    void at_step(std::string step, std::function<void()> act) {
        // The flag sits behind a shared pointer because std::function may copy the lambda, and
        // copies must share it. It is set before `act` runs, since `act` may itself start a
        // session that passes the same step: in the second-start test the inner `spawn` reaches
        // "folder" again and would otherwise recurse.
        auto fired = std::make_shared<bool>(false);
        testing::set_step_hook([step = std::move(step), act = std::move(act), fired](std::string_view at) {
            if (at != step || *fired) return;
            *fired = true;
            act();
        });
    }
    bool registered(const std::string& id) const {
        for (const auto& [running, pid] : state->pty.pids())
            if (running == id) return true;
        return false;
    }
    // Wraps a payload in the form the app's commands take, so that the tests call the same
    // `kill_pty` and `detach_pty` functions directly.
    static app::Call call(const char* name, Json payload) {
        return app::Call(name, app::Payload(std::move(payload)), nullptr, nullptr);
    }
};

// After a stop at each listed step, the start must report "start cancelled" and leave no trace in
// three places: the terminal list, the recorded runs and the host's tmux.
TEST_F(HostStartCancelTest, AKillOrDetachAtAnyHostStepLeavesNothingRunning) {
    using Command = Result<Json> (*)(const pty::PtyManager&, const app::Call&);
    struct Case {
        const char* command;
        Command run;
        const char* step;
    };
    // `kill_pty` is tried at five steps. `detach_pty` is tried at one step before the tmux run
    // exists ("folder") and one after it ("run").
    const Case cases[] = {{"kill_pty", &kill_pty, "master"},   {"kill_pty", &kill_pty, "folder"},
                          {"kill_pty", &kill_pty, "prepared"}, {"kill_pty", &kill_pty, "files"},
                          {"kill_pty", &kill_pty, "run"},      {"detach_pty", &detach_pty, "folder"},
                          {"detach_pty", &detach_pty, "run"}};
    int n = 0;
    for (const auto& c : cases) {
        // A new id for each case, `hc-1` to `hc-7`, keeps leftovers of one case from deciding the
        // next.
        const std::string id = "hc-" + std::to_string(++n);
        SCOPED_TRACE(std::string(c.command) + " at " + c.step);
        bool ran = false;
        at_step(c.step, [&] {
            // Set before the command so that the check after the start proves the step was
            // reached; a step name that no checkpoint uses would otherwise go unnoticed. The
            // ASSERT below leaves just this lambda, and the start continues after it.
            ran = true;
            ASSERT_TRUE(c.run(state->pty, call(c.command, {{"id", id}, {"host", sshd->alias()}})));
        });
        auto started = spawn(id);
        ASSERT_TRUE(ran);
        ASSERT_FALSE(started) << "the start ran on after it was stopped";
        EXPECT_EQ(started.error().message, "start cancelled");
        // The clean-up can outlast the call that was cancelled, so the host is not questioned
        // until it has finished.
        ASSERT_TRUE(testing::wait_cleanups(30s));
        EXPECT_FALSE(registered(id));
        EXPECT_FALSE(remote::host_run(id));
        EXPECT_EQ(tmux_has(id), std::optional<std::string>(""));
    }
}

// The second `spawn` runs from start to finish inside the first one's checkpoint. When the first
// resumes, its id already belongs to someone else, and it has to notice that and withdraw without
// touching the newer session.
TEST_F(HostStartCancelTest, ASecondStartOfTheIdWinsAndTheFirstEndsCancelled) {
    // Before the first made its tmux run, and after: the first's clean-up
    // must not end the run the second put under the same name.
    for (const char* step : {"folder", "run"}) {
        SCOPED_TRACE(step);
        const std::string id = std::string("hw-") + step;
        // The outer optional tells "the step was not reached" from "the second start failed",
        // which the two ASSERTs check in that order before the value is used.
        std::optional<Result<std::uint32_t>> second;
        at_step(step, [&] { second = spawn(id); });
        auto first = spawn(id);
        ASSERT_TRUE(second);
        ASSERT_TRUE(*second) << second->error().message;
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error().message, "start cancelled");
        ASSERT_TRUE(testing::wait_cleanups(30s));

        // The same three places as in the test above, now with the opposite answer; the typed sum
        // then shows that the surviving terminal is attached to a working shell.
        EXPECT_TRUE(registered(id));
        EXPECT_TRUE(remote::host_run(id));
        EXPECT_EQ(tmux_has(id), std::optional<std::string>("yes\n"));
        ASSERT_TRUE(state->pty.write(id, "echo won-$((2*3))\r"));
        EXPECT_TRUE(events.wait_output(id, "won-6", 20s)) << events.output_of(id);
        (void)state->pty.kill(id);
    }
}

}  // namespace
}  // namespace corvex::terminals

namespace corvex::terminals {
namespace {

// Claude Code and Codex on a host: the shared fakes on the host's PATH, the
// app's hook settings written as the app writes them, and a receiver in
// place of the hook receiver (the shared connection hands it the hosts'
// requests).
class HostAgentTest : public HostStartTest {
protected:
    void SetUp() override {
        HostStartTest::SetUp();
        // Answers each request with 200 and an empty object, and keeps the requests so that
        // `posted` can search them.
        receiver = std::make_unique<test::ScriptServer>(
            [](const test::HttpRequest&) { return test::ScriptServer::response(200, "{}"); });
        // Replaces the state made by the base, because the receiver's port is not known until it
        // exists. The hook settings are written after this, from the new state's path, port and
        // token.
        state = std::make_unique<app::AppState>(app::AppStateOptions{
            .data_dir = app_data(), .hook_token = "0a1b2c3d4e5f", .agent_token = "agent-1", .hook_port = receiver->port()});
        ASSERT_TRUE(hooks::write_settings(state->claude_hooks, state->hook_port, state->hook_token, false));
        // The fakes find their scenario and log files through these variables, which have to be in
        // the environment of programs started on the host.
        sshd->host_env({{"FAKE_CLAUDE_SCENARIO", host("claude.json")},
                        {"FAKE_CLAUDE_LOG", host("claude.log")},
                        {"COR_VEX_FAKE_SCENARIO", host("cor-vex.json")},
                        {"FAKE_CODEX_LOG", host("codex.log")}});
        fs::create_symlink(test::FakeClaude::program(), sshd->host_bin() / "claude");
        fs::create_symlink(test::FakeCorvex::source(), sshd->host_bin() / "cor-vex");
        fs::create_symlink(fs::path(CORVEX_SOURCE_DIR) / "tests/fakes/codex", sshd->host_bin() / "codex");
        // The one SessionStart event makes the fake run its hook, which is the request that
        // `posted` looks for.
        test::write_file(host("claude.json"),
                         R"({"terminal": {"events": [{"hook_event_name": "SessionStart"}], "linger": 120}})");
        companion(Json::array());
    }
    void TearDown() override {
        (void)remote::run(sshd->alias(), "tmux -L cloud kill-server 2>/dev/null; true", 15s);
        // The shared connection carries the hosts' requests to the receiver, so it is closed
        // before the receiver is destroyed at the end.
        remote::disconnect(sshd->alias());
        HostStartTest::TearDown();
        receiver.reset();
    }

    std::string host(const std::string& name) const { return (sshd->host_home() / name).string(); }
    fs::path app_dir() const { return sshd->host_home() / ".local/share/cloud-remote"; }

    // The host companion's answers: the proxy off (no wait for one) and `more`.
    void companion(Json more) const {
        // Each call rewrites the whole scenario file, so answers given earlier are dropped. The
        // rights test relies on this: `companion(Json::array())` removes the permissive hook
        // answer it set up before.
        more.push_back({{"args", {"capabilities", "--json"}}, {"json", {{"proxy", {{"enabled", false}}}}}});
        test::write_file(host("cor-vex.json"), Json{{"cli", more}}.dump());
    }

    // A Claude start with a fixed session id, so that the launch line can be compared literally.
    // The prompt has an apostrophe to exercise the shell quoting, and `person` marks the folder as
    // picked by the person, which the trust check depends on.
    SpawnArgs claude_args(const std::string& id) const {
        SpawnArgs a;
        a.id = id;
        a.kind = "claude";
        a.cwd = "~/src/app";
        a.host = sshd->alias();
        a.claude_session_id = "5b0c3a4e-2f1d-4c8e-9a7b-0123456789ab";
        a.prompt = "fix it's bug";
        a.person = true;
        a.cols = 100;
        a.rows = 30;
        return a;
    }
    Result<std::uint32_t> start(const SpawnArgs& a) {
        return start_on_host(a, SpawnPlace{.terminals = state->pty, .host = &events, .data_dir = app_data(),
                                           .queen_dir = {}, .state = state.get()});
    }
    // Polls up to 300 times, 50 ms apart, so about 15 s. The path and the session header must
    // match on the same request.
    bool posted(const std::string& path, const std::string& session) const {
        for (int i = 0; i < 300; ++i) {
            for (const auto& r : receiver->requests())
                if (r.target == path && r.header("X-WS-Session") == session) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    std::unique_ptr<test::ScriptServer> receiver;
};

TEST_F(HostAgentTest, ClaudeStartsWithTheHostsChannelAndItsHooksReachTheReceiver) {
    auto pid = start(claude_args("c-1"));
    ASSERT_TRUE(pid) << pid.error().message;
    ASSERT_TRUE(events.wait_output("c-1", "fake claude ready", 30s)) << events.output_of("c-1");

    // The hook posted on the host arrives with the remote token's route.
    EXPECT_TRUE(posted("/hook/" + hooks::remote_token(), "c-1"));

    // The settings there read the run folder's curl files; nothing names this
    // computer's data folder, the hook token or the receiver's port.
    const std::string settings = test::read_file(app_dir() / "settings-c-1.json");
    // With `-K` curl reads its options from a file, so the settings need to name just that file
    // and not what is in it.
    EXPECT_NE(settings.find("-K '" + (app_dir() / "run/hook.curl").string() + "'"), std::string::npos);
    EXPECT_EQ(settings.find(app_data().string()), std::string::npos);
    EXPECT_EQ(settings.find(state->hook_token), std::string::npos);
    EXPECT_EQ(settings.find("127.0.0.1:" + std::to_string(state->hook_port)), std::string::npos);
    // The mask drops the file type bits and leaves the permissions: the folder is open to its
    // owner alone, and the file can be read and written by its owner alone.
    EXPECT_EQ(test::mode_of(app_dir() / "run") & 0777, 0700u);
    EXPECT_EQ(test::mode_of(app_dir() / "run/permit.curl") & 0777, 0600u);

    // The start line went into the launch file, with the prompt; the agent
    // got the settings file and its session id.
    const std::string launch = test::read_file(app_dir() / remote::launch_file("c-1"));
    EXPECT_NE(launch.find("claude --session-id 5b0c3a4e-2f1d-4c8e-9a7b-0123456789ab --settings"), std::string::npos);
    // In the file this reads `'fix it'\''s bug'`: the quote is closed, an escaped apostrophe
    // follows, and the quote opens again. The `--` ends the options, so a prompt that starts with
    // a dash is not taken for one, and the login shell takes over when the agent ends.
    EXPECT_NE(launch.find(" -- 'fix it'\\''s bug'; exec bash -l"), std::string::npos) << launch;
    const std::string log = test::read_file(host("claude.log"));
    EXPECT_NE(log.find((app_dir() / "settings-c-1.json").string()), std::string::npos) << log;
    // A folder the person picked is trusted there.
    const Json trust = Json::parse(test::read_file(sshd->host_home() / ".claude.json"));
    // The path is made canonical because the entry is keyed by the resolved folder; a symlink in
    // the test's root would otherwise miss it.
    EXPECT_EQ(trust["projects"][fs::canonical(sshd->host_home() / "src/app").string()]["hasTrustDialogAccepted"], true);

    // A reconnect writes the run folder's files again (the remote token is
    // this launch's) and comes back to the same pane.
    const auto run = remote::host_run("c-1");
    // Removed before the drop, so that finding it again shows the reconnect wrote it.
    fs::remove(app_dir() / "run/hook.curl");
    pty::testing::set_backoff_second(100ms);
    sshd->drop_connections();
    ASSERT_TRUE(events.wait_output("c-1", "dropped; the agent keeps running there", 20s));
    bool back = false;
    for (int i = 0; i < 300 && !back; ++i) {
        back = fs::exists(app_dir() / "run/hook.curl");
        if (!back) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(back);
    EXPECT_EQ(remote::host_run("c-1"), run);
    (void)state->pty.kill("c-1");
}

TEST_F(HostAgentTest, TheTeamsRulesReachClaudeOnTheHost) {
    // This computer's companion service hands out the team's list for the
    // host folder; the block goes into the prompt and ahead of the task.
    instance::testing::reset();
    agents::set_neighbours(agents::Neighbours{.team_decisions = decisions::team_decisions_for});
    // Stands for the companion on this computer. The one linked into the host's bin folder is
    // separate and answers from its own scenario.
    test::FakeCorvex local(bin(), root());
    // The first statement has a line break inside it to show that a rule is put on one line:
    // "First\nrule." must arrive as `- dec-one: One: First rule.`
    const Json list = {{"contract", "local-read/1"},
                       {"decisions",
                        {{{"id", "dec-one"}, {"title", "One"}, {"statement", "First\nrule."}},
                         {{"id", "dec-two"}, {"status", "Active"}, {"title", "Two"}, {"statement", "Second."}}}}};
    local.scenario({{"service",
                     {{"routes",
                       {{{"method", "GET"}, {"path", "/v1/local/decisions"}, {"kind", "decisions.list"},
                         {"params", {"project_root"}}, {"status", 200}, {"json", list}}}}}}});
    local.start_service();

    auto pid = start(claude_args("c-rules"));
    ASSERT_TRUE(pid) << pid.error().message;
    ASSERT_TRUE(events.wait_output("c-rules", "fake claude ready", 30s)) << events.output_of("c-rules");
    const std::string lines = "Team rules (binding, apply to every answer):\n- dec-one: One: First rule.\n"
                              "- dec-two: Two: Second.\n";
    std::vector<std::string> argv;
    std::istringstream log(test::read_file(host("claude.log")));
    // The log holds one JSON value per line. Parsing without exceptions turns a broken line into a
    // discarded value that contains nothing, so it is skipped; if several entries carry arguments,
    // the last one counts.
    for (std::string line; std::getline(log, line);) {
        const Json entry = Json::parse(line, nullptr, false);
        if (entry.contains("argv")) argv = entry["argv"].get<std::vector<std::string>>();
    }
    const auto flag = std::find(argv.begin(), argv.end(), "--append-system-prompt");
    ASSERT_NE(flag, argv.end());
    // A flag in last place would have no value, and the dereference below would then read past the
    // end.
    ASSERT_NE(std::next(flag), argv.end());
    EXPECT_NE(std::next(flag)->find(lines), std::string::npos) << *std::next(flag);
    ASSERT_FALSE(argv.empty());
    EXPECT_TRUE(argv.back().starts_with(lines)) << argv.back();
    EXPECT_TRUE(argv.back().ends_with("last.\n\nfix it's bug")) << argv.back();
    const auto asked = local.requests_to("/v1/local/decisions");
    // The rules appear in two places, yet the list is fetched once for the start.
    ASSERT_EQ(asked.size(), 1u);
    // The host folder is sent as a query value, so its slash arrives as `%2F`.
    EXPECT_NE(asked[0]["target"].get<std::string>().find("src%2Fapp"), std::string::npos) << asked[0]["target"];
    (void)state->pty.kill("c-rules");
    instance::testing::reset();
}

TEST_F(HostAgentTest, ARightsRoleStartsOnlyWithTheHostsRightsHook) {
    // A companion whose rights hook lets everything through is refused.
    companion(Json::array({{{"args", {"hook", "rights"}}, {"stdout", "{}\n"}}}));
    const std::string id = "0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
    SpawnArgs a = claude_args(id);
    a.role = "developer";
    auto refused = start(a);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, rights::missing_hook("on " + sshd->alias()));
    // The refusal leaves no run behind, which is why the same arguments and id can be started
    // again below.
    EXPECT_FALSE(remote::host_run(id));

    // One that enforces: the rights file is there, the settings run the hook,
    // and the role's MCP file reaches the app through the bridge.
    companion(Json::array());
    auto pid = start(a);
    ASSERT_TRUE(pid) << pid.error().message;
    ASSERT_TRUE(events.wait_output(id, "fake claude ready", 30s)) << events.output_of(id);
    EXPECT_EQ(test::mode_of(app_dir() / ("rights-" + id + ".json")) & 0777, 0600u);
    EXPECT_TRUE(holds_rights_hook(Json::parse(test::read_file(app_dir() / ("settings-" + id + ".json")))));
    const std::string launch = test::read_file(app_dir() / remote::launch_file(id));
    EXPECT_NE(launch.find("COR_VEX_RIGHTS_FILE=" + remote::sq((app_dir() / ("rights-" + id + ".json")).string())),
              std::string::npos)
        << launch;
    const std::string mcp = test::read_file(app_dir() / ("cloud-mcp-" + id + "-0.json"));
    EXPECT_NE(mcp.find((app_dir() / "run/bridge.py").string()), std::string::npos) << mcp;
    // The role's tools go through the bridge script, so the file must not hold a loopback address,
    // which on the host would mean the host itself.
    EXPECT_EQ(mcp.find("127.0.0.1"), std::string::npos) << mcp;
    EXPECT_NE(launch.find(remote::sq((app_dir() / ("cloud-mcp-" + id + "-0.json")).string())), std::string::npos);
    (void)state->pty.kill(id);
}

TEST_F(HostAgentTest, ARoleThatWritesItsOwnRecordsWorksInAWorktreeOfItsOwn) {
    companion(Json::array());
    const fs::path repo = sshd->host_home() / "src/app";
    fs::create_directories(repo);
    // A worktree needs a commit to branch from, and the empty one is enough. The identity is
    // passed on the command line so that the machine's own git settings do not matter.
    ASSERT_EQ(std::system(("cd '" + repo.string() +
                           "' && git init -q -b main && git -c user.email=t@t -c user.name=t commit -q --allow-empty -m one")
                              .c_str()),
              0);
    const std::string id = "1a2b3c4d-0000-4000-8000-00000000000a";
    SpawnArgs a = claude_args(id);
    a.role = "developer";
    // Branch and folder names come from the app's own functions, so the test follows their rules;
    // the folder lies beside the project, under `src/app-wt/`.
    const std::string branch = rights::default_branch(std::nullopt, id);
    const fs::path wt = sshd->host_home() / "src" / ("app-wt/" + rights::worktree_slug(branch));

    // A foreign folder where the worktree belongs stops the start.
    fs::create_directories(wt);
    auto refused = start(a);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.ends_with(" The session was not started.")) << refused.error().message;
    EXPECT_FALSE(remote::host_run(id));
    // `fs::remove` throws on a folder that is not empty, so this line also fails the test if the
    // refused start put anything there.
    fs::remove(wt);

    auto pid = start(a);
    ASSERT_TRUE(pid) << pid.error().message;
    ASSERT_TRUE(events.wait_output(id, "fake claude ready", 30s)) << events.output_of(id);
    // The worktree is made on its branch, and the session is trusted there, not in the project.
    EXPECT_TRUE(fs::exists(wt / ".git"));
    // `grep -qx` needs the whole line to equal the branch name, and the pipeline's status is that
    // of grep, so a detached HEAD with no output fails too.
    EXPECT_EQ(std::system(("git -C '" + wt.string() + "' symbolic-ref -q --short HEAD | grep -qx '" + branch + "'").c_str()), 0);
    const Json trust = Json::parse(test::read_file(sshd->host_home() / ".claude.json"));
    EXPECT_EQ(trust["projects"][fs::canonical(wt).string()]["hasTrustDialogAccepted"], true);
    EXPECT_FALSE(trust["projects"].contains(fs::canonical(repo).string()));

    // The agent learns its sandbox and the worktree's build folder there.
    std::optional<Json> seen;
    std::ifstream log(host("claude.log"));
    for (std::string line; std::getline(log, line);) {
        const Json entry = Json::parse(line, nullptr, false);
        // Entries are matched by session id, and the object check comes first because a discarded
        // line has no members to read.
        if (entry.is_object() && entry.contains("env") && entry["env"].value("CORVEX_WS_SESSION", "") == id)
            seen = entry["env"];
    }
    ASSERT_TRUE(seen) << "the fake claude logged no environment";
    EXPECT_EQ(seen->value("CORVEX_WS_SANDBOX", ""), (app_dir() / ("sandbox-" + id)).string());
    EXPECT_FALSE(seen->contains("CORVEX_WS_REVIEW"));
    const fs::path build = seen->value("CORVEX_WS_BUILD", "");
    EXPECT_EQ(build.parent_path(), app_dir());
    EXPECT_TRUE(build.filename().string().starts_with("build-")) << build;
    EXPECT_EQ(seen->value("CARGO_BUILD_TARGET_DIR", ""), (build / "cargo-target").string());
    EXPECT_TRUE(fs::is_directory(seen->value("CORVEX_WS_SANDBOX", "")));
    EXPECT_TRUE(fs::is_directory(build));
    (void)state->pty.kill(id);
}

// Codex is asked for as a shell session with `tui` set, not as a kind of its own.
TEST_F(HostAgentTest, CodexRunsOnTheHostAndLeavesAShell) {
    SpawnArgs a;
    a.id = "x-1";
    a.kind = "shell";
    a.cwd = "~/src/app";
    a.host = sshd->alias();
    a.tui = "codex";
    a.prompt = "tidy up";
    a.cols = 100;
    a.rows = 30;
    auto pid = start(a);
    ASSERT_TRUE(pid) << pid.error().message;
    // The session's start on the host takes longer on a loaded machine.
    for (int i = 0; i < 600 && !fs::exists(host("codex.log")); ++i) std::this_thread::sleep_for(50ms);
    // Comparing the whole file also proves a single launch with exactly two arguments, the `--`
    // and the prompt as one word.
    EXPECT_EQ(test::read_file(host("codex.log")), "{\"argv\": [\"--\", \"tidy up\"]}\n");
    // The fake ends at once; the login shell after it takes input.
    ASSERT_TRUE(state->pty.write("x-1", "echo left-$((3*3))\r"));
    EXPECT_TRUE(events.wait_output("x-1", "left-9", 20s)) << events.output_of("x-1");
    (void)state->pty.kill("x-1");
}

TEST(HostClaudeText, Lines) {
    HostClaudeLine l{.rights_prefix = "mkdir -p -m 700 '/s' '/r'; COR_VEX_RIGHTS_FILE='/f' ",
                     .inline_env = "A='1' ",
                     .claude_session = "id-1",
                     .settings = "/h/settings-s.json",
                     .mcp = {"/h/a.json", "/h/b.json"},
                     .args_text = " --model 'x'",
                     .prompt = "it's",
                     .resume = false};
    // The pair differs in two ways: the start line has `--session-id` and the prompt, while the
    // resume line has `--resume` and leaves the prompt out. `args_text` brings its own leading
    // space, and the two prefixes their trailing one.
    auto [start, resume] = host_claude_lines(l);
    EXPECT_EQ(start, "mkdir -p -m 700 '/s' '/r'; COR_VEX_RIGHTS_FILE='/f' A='1' claude --session-id id-1 --settings "
                     "'/h/settings-s.json' --mcp-config '/h/a.json' '/h/b.json' --model 'x' -- 'it'\\''s'; exec bash -l");
    EXPECT_EQ(resume, "mkdir -p -m 700 '/s' '/r'; COR_VEX_RIGHTS_FILE='/f' A='1' claude --resume id-1 --settings "
                      "'/h/settings-s.json' --mcp-config '/h/a.json' '/h/b.json' --model 'x'; exec bash -l");
    l.resume = true;
    // With `resume` set, the first line is the resume line as well, even though `prompt` still
    // holds text.
    EXPECT_EQ(host_claude_lines(l).first, resume);
}

TEST(HostClaudeText, RightsHook) {
    const Json rights = {{"hooks",
                          {{"PreToolUse",
                            Json::array({{{"matcher", "Edit"}, {"hooks", Json::array({{{"type", "command"}, {"command", "'/h/cor-vex' hook rights"}}})}}})}}}};
    EXPECT_TRUE(holds_rights_hook(rights));
    Json other = rights;
    // The same program with another subcommand must not count as the rights hook.
    other["hooks"]["PreToolUse"][0]["hooks"][0]["command"] = "'/h/cor-vex' hook rewrite";
    EXPECT_FALSE(holds_rights_hook(other));
    // The right command under another event does not count either, since the hook has to run
    // before the tool does.
    Json elsewhere = {{"hooks", {{"PostToolUse", rights["hooks"]["PreToolUse"]}}}};
    EXPECT_FALSE(holds_rights_hook(elsewhere));
    EXPECT_FALSE(holds_rights_hook(Json::object()));
    // A top-level value of the wrong type gives false and does not throw.
    EXPECT_FALSE(holds_rights_hook(Json::array()));
}

}  // namespace
}  // namespace corvex::terminals
