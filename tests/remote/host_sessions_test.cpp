#include "remote/host_sessions.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/off_main.hpp"
#include "remote/agent_lines.hpp"
#include "support/eventually.hpp"
#include "support/fixtures.hpp"

namespace corvex::remote {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(HostSessionText, InlineLine) {
    const std::pair<EnvPairs, std::string> cases[] = {
        {{{"A", "1"}, {"B_2", "it's"}}, "A='1' B_2='it'\\''s' "},
        {{{"PATH-X", "1"}, {"", "2"}, {"ok", ""}}, "ok='' "},
        {{{"ANTHROPIC_CUSTOM_HEADERS", "X-A: 1"}},
         "ANTHROPIC_CUSTOM_HEADERS=${ANTHROPIC_CUSTOM_HEADERS%$'\\n'}${ANTHROPIC_CUSTOM_HEADERS:+$'\\n'}'X-A: 1' "},
        {{}, ""},
    };
    for (const auto& [pairs, want] : cases) EXPECT_EQ(inline_line(pairs), want);
}

TEST(HostSessionText, InlineHeadersKeepTheHostsOwnLines) {
    // What the prefix does in bash: the host's header lines stay above ours.
    const std::string line = inline_line({{"ANTHROPIC_CUSTOM_HEADERS", "X-B: 2"}}) +
                             "bash -c 'printf \"[%s]\" \"$ANTHROPIC_CUSTOM_HEADERS\"'";
    for (const auto& [before, want] : std::vector<std::pair<std::string, std::string>>{
             {"export ANTHROPIC_CUSTOM_HEADERS=$'X-A: 1\\n'; ", "[X-A: 1\nX-B: 2]"},
             {"unset ANTHROPIC_CUSTOM_HEADERS; ", "[X-B: 2]"}}) {
        EXPECT_EQ(test::sh("bash -c " + sq(before + line)), want);
    }
}

TEST(HostSessionText, StartFailure) {
    const std::string m(kStartMarker);
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"no marker here", std::nullopt},
        {m + " first\r\n" + m + "  second \x1b[0m\r\nmore", "second [0m"},
        {"x" + m, "no reason given"},
        {m + " " + std::string(400, 'r'), std::string(300, 'r')},
        {m + " bad \xff byte", "bad \xef\xbf\xbd byte"},
    };
    for (const auto& [bytes, want] : cases) EXPECT_EQ(start_failure(bytes), want) << bytes.substr(0, 60);
}

TEST(HostSessionText, HostLines) {
    using remote_agents::host_lines;
    using P = std::pair<std::string, std::string>;
    struct Case {
        std::string agent;
        std::optional<std::string> prompt;
        bool resume;
        std::optional<P> want;
    };
    const Case cases[] = {
        {"codex", std::nullopt, false, P{"codex; exec bash -l", "codex resume --last; exec bash -l"}},
        {"codex", "fix it's bug", false,
         P{"codex -- 'fix it'\\''s bug'; exec bash -l", "codex resume --last; exec bash -l"}},
        {"cursor", " refactor ", false, P{"cursor-agent -- 'refactor '; exec bash -l", "cursor-agent resume; exec bash -l"}},
        {"cursor", "two words", false, P{"cursor-agent -- 'two words'; exec bash -l", "cursor-agent resume; exec bash -l"}},
        {"aider", "hi", false,
         P{"aider --message='hi'; aider --restore-chat-history; exec bash -l", "aider --restore-chat-history; exec bash -l"}},
        {"aider", "hi", true,
         P{"aider --restore-chat-history; exec bash -l", "aider --restore-chat-history; exec bash -l"}},
        {"aider", "   ", false, P{"aider; exec bash -l", "aider --restore-chat-history; exec bash -l"}},
        {"gemini", std::nullopt, false, std::nullopt},
        {"claude", "x", false, std::nullopt},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> prompt;
        if (c.prompt) prompt = *c.prompt;
        EXPECT_EQ(host_lines(c.agent, prompt, c.resume), c.want) << c.agent;
    }
}

TEST(HostSessionText, ProofAnswer) {
    using R = std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string>;
    const std::pair<std::string, R> cases[] = {
        {"noise\nOK 4242 17\n", R{std::pair{4242u, 17u}}},
        {"OK 4242 17\r\nNO the proof's socket has no process\n",
         std::unexpected("The host refused this connection's process: the proof's socket has no process.")},
        {"OK 4242 1\n", std::unexpected("the host's check answered nothing usable")},
        {"OK 4242\n", std::unexpected("the host's check answered nothing usable")},
        {"OK +9 +10\n", R{std::pair{9u, 10u}}},
        {"OK 4294967296 10\n", std::unexpected("the host's check answered nothing usable")},
        {"NO\nOKAY 1 2\n", std::unexpected("the host did not answer the check")},
        {"", std::unexpected("the host did not answer the check")},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(proof_answer(text), want) << text;
}

TEST(HostSessionText, SweptCountAndMessages) {
    EXPECT_EQ(read_swept("x\nSWEPT abc\nSWEPT +3\r\nSWEPT 4\n"), 3u);
    EXPECT_EQ(read_swept("SWEPT -1\n"), std::nullopt);
    EXPECT_EQ(clean_message("a\r\nb\rc\td\x1b[1m\x07\xc2\x85\n"), "a\nb\nc\td[1m\n");
    for (const auto& [ms, sleep] : std::vector<std::pair<std::uint32_t, std::string>>{
             {250, "sleep 0.250\n"}, {12000, "sleep 10.000\n"}, {0, "sleep 0.000\n"}, {1005, "sleep 1.005\n"}})
        EXPECT_NE(submit_script("s", "x", ms, "b").find(sleep), std::string::npos) << ms;
    EXPECT_TRUE(buffer_name().starts_with("cloud-msg-"));
    EXPECT_NE(buffer_name(), buffer_name());
}

TEST(HostSessionText, CloneUrls) {
    const std::pair<std::string, bool> cases[] = {
        {"git@host:me/it's.git", true}, {"https://h/r.git", true}, {"", false}, {"-u", false},
        {"a b", false}, {"a\tb", false}, {"a\nb", false}, {"a\u00a0b", false}, {"a\u2003b", false},
        {std::string(512, 'a'), true}, {std::string(513, 'a'), false},
    };
    for (const auto& [url, ok] : cases) EXPECT_EQ(clone_url_ok(url), ok) << url.substr(0, 20);
}

TEST(HostSessionText, StartAnswers) {
    using R = std::expected<HostRun, std::string>;
    auto out = [](std::string text, bool ok = true) {
        return std::expected<Out, std::string>(Out{std::move(text), ok ? "" : "[Corvex] x", ok ? 0 : 86, ok});
    };
    HostRun want{"h", "$3", 17, 4242, "/usr/bin/tmux", "/tmp/tmux 1/cloud"};
    EXPECT_EQ(read_start("h", out("@@tmuxbin /usr/bin/tmux\n@@made $1 1 2 /x\n@@made $3 17 4242 /tmp/tmux 1/cloud\n")),
              R{want});
    want.tmux_bin.clear();
    EXPECT_EQ(read_start("h", out("@@tmuxbin \n@@made $3 17 4242 /tmp/tmux 1/cloud\n")), R{want});
    EXPECT_EQ(read_start("h", out("nothing\n")), R{std::unexpected("tmux did not report the session it started")});
    EXPECT_EQ(read_start("h", out("@@made $3 17\n")),
              R{std::unexpected("tmux reported an unusable session (@@made $3 17)")});
    EXPECT_EQ(read_start("h", out("@@made 3 17 4242 /s\n")),
              R{std::unexpected("tmux reported an unusable session (@@made 3 17 4242 /s)")});
    EXPECT_EQ(read_start("h", out("", false)), R{std::unexpected("h: the session could not be started ([Corvex] x)")});
    EXPECT_EQ(read_start("h", std::unexpected(std::string("h did not answer within 30 s"))),
              R{std::unexpected("h did not answer within 30 s")});
}

// Host scripts run by a local bash with a private HOME and tmux folder: the
// host side of every script is real (tmux, pgrep, ss, find).
class HostScripts : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        fs::create_directories(tmux_dir());
        fs::permissions(tmux_dir(), fs::perms::owner_all);
        fs::create_directories(home() / "src" / "app");
    }
    void TearDown() override {
        (void)bash("tmux -L cloud kill-server 2>/dev/null; true");
        TempHomeTest::TearDown();
    }
    fs::path tmux_dir() const { return root() / "tmux"; }

    Out bash(const std::string& script, std::chrono::seconds limit = 20s) const {
        process::Command c("bash", {"-s"});
        c.env["HOME"] = home().string();
        c.env["TMUX_TMPDIR"] = tmux_dir().string();
        c.env["XDG_RUNTIME_DIR"] = (root() / "no-runtime").string();
        c.unset_env("TMUX");
        auto ran = off_main::output_within(std::move(c), limit, off_main::Options{.input = script});
        EXPECT_TRUE(ran) << (ran ? "" : ran.error().message);
        if (!ran) return {};
        Out o;
        o.out = ran->out;
        o.err = std::string(text_trim(ran->err));
        o.code = ran->status.code;
        o.ok = ran->status.code == 0;
        return o;
    }
    static std::string_view text_trim(std::string_view s) {
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
        return s;
    }

    HostRun start(const std::string& id, const std::string& line, const EnvPairs& env = {}) {
        test::write_file(home() / ".local/share/cloud-remote/tmux.conf", "set -g exit-empty on\n");
        auto r = read_start("h", bash(start_script("export PATH=\"$HOME/bin:$PATH\"", home().string(), id,
                                                   (home() / "src/app").string(), env, line, 80, 24)));
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return r.value_or(HostRun{});
    }

    bool same(const std::string& id, const HostRun& run) {
        return bash(same_script("tmux -L cloud", "grep", id, run)).out.find("@@same") != std::string::npos;
    }

    std::string screen(const std::string& id) {
        return bash("tmux -L cloud capture-pane -p -t =" + tmux_name(id) + ":").out;
    }

    // Waits until the pane shows `want` (tmux draws asynchronously).
    bool shows(const std::string& id, const std::string& want) {
        return test::eventually([&] { return screen(id).find(want) != std::string::npos; });
    }
};

TEST_F(HostScripts, StartPinsReuseAndARecreatedSessionIsNotReused) {
    const HostRun run = start("s-1", "echo \"[$TOKEN]\"; cat", {{"TOKEN", "se'cret"}, {"BAD-NAME", "x"}});
    EXPECT_TRUE(run.valid());
    EXPECT_TRUE(pin_ok(run.tmux_bin)) << run.tmux_bin;
    EXPECT_TRUE(pin_ok(run.tmux_sock)) << run.tmux_sock;
    EXPECT_TRUE(shows("s-1", "[se'cret]"));
    // The token reaches the agent through the private launch file, not tmux's command line.
    const fs::path launch = home() / ".local/share/cloud-remote" / launch_file("s-1");
    EXPECT_EQ(test::mode_of(launch) & 0777, 0600u);
    EXPECT_EQ(test::read_file(launch), "export TOKEN='se'\\''cret'\necho \"[$TOKEN]\"; cat\n");
    EXPECT_TRUE(same("s-1", run));
    EXPECT_TRUE(bash(same_script(run.tmux(), "grep", "s-1", run)).out.find("@@same") != std::string::npos);

    // Started again under the same name: the old record no longer matches.
    const HostRun again = start("s-1", "cat");
    EXPECT_NE(again.tmux_id + std::to_string(again.pane), run.tmux_id + std::to_string(run.pane));
    EXPECT_FALSE(same("s-1", run));
    EXPECT_TRUE(same("s-1", again));

    // The pinned end kills only the pinned session and keeps the files of a
    // session recreated under the name.
    EXPECT_TRUE(bash(proved_end_script("tmux -L cloud", "s-1", run)).ok);
    EXPECT_TRUE(same("s-1", again));
    EXPECT_TRUE(fs::exists(launch));
    EXPECT_TRUE(bash(proved_end_script("tmux -L cloud", "s-1", again)).ok);
    EXPECT_FALSE(same("s-1", again));
    EXPECT_FALSE(fs::exists(launch));
}

TEST_F(HostScripts, AStartThatTmuxRefusesPrintsTheMarker) {
    // A tmux that refuses: the marker carries its words.
    test::write_file(root() / "badbin" / "tmux", "#!/bin/sh\necho 'no server for you' >&2\nexit 1\n");
    fs::permissions(root() / "badbin" / "tmux", fs::perms::owner_all);
    Out o = bash("export PATH=" + sq((root() / "badbin").string()) + ":$PATH\n" + start_script("true", home().string(), "s-2", (home() / "src/app").string(), {}, "cat", 5, 1));
    EXPECT_EQ(o.code, 86);
    auto reason = start_failure(o.err);
    ASSERT_TRUE(reason) << o.err;
    EXPECT_EQ(*reason, "tmux: no server for you");
    EXPECT_FALSE(read_start("h", o).has_value());
}

TEST_F(HostScripts, SubmitTypesIntoTheAgentAndRefusesAShell) {
    start("s-3", "cat; exec bash --norc -i");
    Out o = bash(submit_script("s-3", "one\r\ntwo\x1b[31m\tend", 100, buffer_name()));
    EXPECT_TRUE(o.ok) << o.err;
    EXPECT_TRUE(shows("s-3", "two[31m"));
    const std::string s = screen("s-3");
    // An escape typed into the terminal would echo as "^[".
    EXPECT_EQ(s.find("^["), std::string::npos) << s;

    // cat ends: only the shell is left, and nothing typed runs in it.
    EXPECT_TRUE(bash("tmux -L cloud send-keys -t =cloud-s-3: C-d").ok);
    EXPECT_TRUE(test::eventually(
        [&] { return !bash("pgrep -P $(tmux -L cloud display-message -p -t =cloud-s-3: '#{pane_pid}')").ok; }));
    const fs::path mark = root() / "ran";
    o = bash(submit_script("s-3", "touch " + mark.string(), 0, buffer_name()));
    EXPECT_EQ(o.code, 3);
    EXPECT_EQ(o.err, std::string(kEnded) + " (in cloud-s-3)");
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(fs::exists(mark));

    EXPECT_TRUE(bash(enter_script("s-3")).ok);
    EXPECT_FALSE(bash(enter_script("gone")).ok);
}

TEST_F(HostScripts, FrozenScreenGetsEscapeAndAMovingOneDoesNot) {
    start("s-4", "cat -v");
    Out o = bash(frozen_script("s-4"));
    EXPECT_EQ(text_trim(o.out), "frozen");
    EXPECT_TRUE(shows("s-4", "^["));
    start("s-5", "while :; do date +%s%N; sleep 0.2; done");
    EXPECT_EQ(text_trim(bash(frozen_script("s-5")).out), "moving");
    EXPECT_EQ(bash(frozen_script("gone")).code, 3);
}

TEST_F(HostScripts, SweepRemovesOnlyOldFilesOfDeadUnkeptSessions) {
    const fs::path d = home() / ".local/share/cloud-remote";
    start("live-1", "cat");
    const std::vector<std::string> names{
        "settings-old-1.json", "cloud-mcp-old-1-0.json", "launch-old-1.sh",   // dead: removed
        "settings-kept-1.json", "cloud-mcp-kept-1-3.json",                     // kept by the list
        "settings-live-1.json",                                                // its tmux session runs
        "settings-new-1.json",                                                 // too young
        "settings-x.json.cloud-abc",                                           // leftover upload, not counted
    };
    for (const auto& n : names) test::write_file(d / n, "{}");
    fs::create_directories(d / "att" / "old-2");
    fs::create_directories(d / "att" / "we.ird");
    std::string age = "cd " + sq(d.string()) + " && touch -d '2 hours ago'";
    for (const auto& n : names)
        if (n != "settings-new-1.json") age += " " + sq(n);
    age += " att/old-2 att/we.ird";
    ASSERT_TRUE(bash(age).ok);

    Out o = bash(sweep_script({"kept-1", "bad.id"}));
    EXPECT_EQ(read_swept(o.out), 4u) << o.out;
    for (const auto& n : names) {
        const bool gone = n.find("old-1") != std::string::npos || n.find(".cloud-") != std::string::npos;
        EXPECT_EQ(fs::exists(d / n), !gone) << n;
    }
    EXPECT_FALSE(fs::exists(d / "att" / "old-2"));
    EXPECT_TRUE(fs::exists(d / "att" / "we.ird"));
    EXPECT_TRUE(fs::exists(d / "tmux.conf"));
}

TEST_F(HostScripts, ProofFromThePaneAndFromOutside) {
    // The app's channel socket on the "host": a listener that keeps connections.
    const fs::path run_dir = home() / ".local/share/cloud-remote/run";
    fs::create_directories(run_dir);
    const std::string client = R"PY(import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind("\0cloud-proof-" + sys.argv[1])
s.connect(sys.argv[2])
print("held", flush=True)
time.sleep(60)
)PY";
    test::write_file(root() / "client.py", client);
    const std::string listener =
        "import socket, time\ns = socket.socket(socket.AF_UNIX)\ns.bind(" + Json((run_dir / "app.sock").string()).dump() +
        ")\ns.listen(8)\nprint(\"held\", flush=True)\nkeep = []\nwhile True:\n    keep.append(s.accept())\n";
    test::write_file(root() / "listen.py", listener);
    process::Command l("python3", {(root() / "listen.py").string()});
    l.out = process::Stdio::pipe();
    auto server = process::Child::start(std::move(l));
    ASSERT_TRUE(server);
    // The listener says "held" once it listens (a fixed pause is too short
    // under load).
    {
        pollfd pfd{server->stdout_fd().get(), POLLIN, 0};
        ASSERT_EQ(::poll(&pfd, 1, 20000), 1);
        char said[8] = {};
        ASSERT_GT(::read(server->stdout_fd().get(), said, sizeof said), 0);
        ASSERT_EQ(std::string_view(said, 4), "held");
    }

    const std::string inside(64, 'a'), outside(64, 'b');
    const HostRun run = start("s-6", "python3 " + (root() / "client.py").string() + " " + inside + " " +
                                         (run_dir / "app.sock").string());
    ASSERT_TRUE(shows("s-6", "held"));
    process::Command c("python3", {(root() / "client.py").string(), outside, (run_dir / "app.sock").string()});
    c.out = process::Stdio::pipe();
    auto stranger = process::Child::start(std::move(c));
    ASSERT_TRUE(stranger);
    // Its socket is bound once it says so; a loaded machine can take seconds to start python.
    {
        pollfd pfd{stranger->stdout_fd().get(), POLLIN, 0};
        ASSERT_EQ(::poll(&pfd, 1, 20000), 1);
        char said[8] = {};
        ASSERT_GT(::read(stranger->stdout_fd().get(), said, sizeof said), 0);
        ASSERT_EQ(std::string_view(said, 4), "held");
    }

    const std::string sock = "sock=\"$HOME\"/'.local/share/cloud-remote/run'/app.sock\n";
    auto ok = proof_answer(bash(sock + proof_script("s-6", run, "cloud-proof-" + inside)).out);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->second, run.pane);
    EXPECT_GT(ok->first, 1u);
    EXPECT_EQ(proof_answer(bash(sock + proof_script("s-6", run, "cloud-proof-" + outside)).out).error(),
              "The host refused this connection's process: process " + std::to_string(stranger->pid()) +
                  " is not in the session's pane.");
    EXPECT_EQ(proof_answer(bash(sock + proof_script("s-6", run, "cloud-proof-" + std::string(64, 'c'))).out).error(),
              "The host refused this connection's process: no process holds this proof's socket.");
    HostRun other = run;
    other.created += 1;
    EXPECT_EQ(proof_answer(bash(sock + proof_script("s-6", other, "cloud-proof-" + inside)).out).error(),
              "The host refused this connection's process: the session's tmux session is not the one the app "
              "started there.");
    off_main::stop(*stranger);
    off_main::stop(*server);
}

}  // namespace
}  // namespace corvex::remote
