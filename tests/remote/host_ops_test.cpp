// Host session operations against a real sshd on this computer: tmux, git,
// python3 and ss run on the "host" side for real.
#include "remote/host_sessions.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "hooks/hooks.hpp"
#include "platform/off_main.hpp"
#include "remote/channel.hpp"
#include "remote/host_runs.hpp"
#include "remote/master.hpp"
#include "remote/precheck.hpp"
#include "remote/runner.hpp"
#include "session_start/host_start.hpp"
#include "session_start/remote_settings.hpp"
#include "support/eventually.hpp"
#include "support/fake_corvex.hpp"
#include "support/sshd.hpp"
#include "workspace/chat_files.hpp"

namespace corvex::remote {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class HostOps : public test::SshdTest {
protected:
    void SetUp() override {
        SshdTest::SetUp();
        init(app_data());
        testing::reset_runs();
        fs::create_directories(sshd->host_home() / "src" / "app");
        test::write_file(sshd->host_home() / ".local/share/cloud-remote/tmux.conf", "set -g exit-empty on\n");
    }
    void TearDown() override {
        (void)run(alias(), "tmux -L cloud kill-server 2>/dev/null; true", 15s);
        SshdTest::TearDown();
    }
    std::string alias() const { return sshd->alias(); }
    std::string home() const { return sshd->host_home().string(); }

    HostRun started(const std::string& id, const std::string& line) {
        auto r = start_run(alias(), home(), id, home() + "/src/app", {{"K", "v"}}, line, 80, 24);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return r.value_or(HostRun{});
    }
    std::string screen(const std::string& id) {
        auto o = run(alias(), "tmux -L cloud capture-pane -p -t =" + tmux_name(id) + ":", 15s);
        return o ? o->out : "";
    }
    bool shows(const std::string& id, const std::string& want) {
        return test::eventually([&] { return screen(id).find(want) != std::string::npos; });
    }
};

TEST_F(HostOps, StartReuseLiveSubmitAndEnd) {
    // Keeps the tmux server (and so its session numbering) up throughout.
    started("keep-1", "cat");
    const HostRun run1 = started("s-1", "cat");
    EXPECT_TRUE(pinned(run1));
    EXPECT_EQ(host_run("s-1"), run1);
    auto again = reuse_run(alias(), "s-1");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, std::optional<HostRun>(run1));
    EXPECT_EQ(reuse_run("other-host", "s-1").value(), std::nullopt);

    EXPECT_EQ(live_runs(alias(), {"s-1", "nope", "s-1"}).value(), (std::vector<std::string>{"s-1", "s-1"}));
    EXPECT_EQ(live_runs("-bad", {"s-1"}).error(), "invalid host -bad");

    ASSERT_TRUE(submit(alias(), "s-1", "hello host\r\n", 50));
    EXPECT_TRUE(shows("s-1", "hello host"));
    EXPECT_EQ(submit("-x", "s-1", "x", 0).error(), "invalid host");
    EXPECT_TRUE(submit(alias(), "gone", "x", 0).error().starts_with("The message could not be delivered on " + alias()));
    EXPECT_TRUE(enter(alias(), "s-1"));
    EXPECT_EQ(interrupt_if_frozen(alias(), "s-1").value(), true);

    // Replaced under the same name: no longer live, not reused.
    const HostRun run2 = started("s-1", "cat");
    HostRun old = run1;
    set_run("s-1", old);
    EXPECT_EQ(reuse_run(alias(), "s-1").value(), std::nullopt);
    EXPECT_TRUE(live_runs(alias(), {"s-1"}).value().empty());
    set_run("s-1", run2);
    end_session(alias(), "s-1");
    EXPECT_TRUE(live_runs(alias(), {"s-1"}).value().empty());
    EXPECT_FALSE(fs::exists(sshd->host_home() / ".local/share/cloud-remote" / launch_file("s-1")));
}

TEST_F(HostOps, CloneAndFolderChecks) {
    // A bare repository on the host stands for the remote.
    const fs::path bare = sshd->host_home() / "origin.git";
    test::sh("git init -q --bare " + bare.string());
    test::sh("git -C " + bare.string() + " symbolic-ref HEAD refs/heads/main");
    const fs::path work = root() / "seed";
    test::sh("git init -q -b main " + work.string() + " && cd " + work.string() +
             " && git -c user.name=t -c user.email=t@t commit -q --allow-empty -m one && git push -q " +
             bare.string() + " main");
    auto cloned = clone(alias(), bare.string(), "~/src/app/it's");
    ASSERT_TRUE(cloned) << cloned.error();
    EXPECT_EQ(*cloned, fs::canonical(sshd->host_home()).string() + "/src/app/it's");
    EXPECT_TRUE(fs::exists(sshd->host_home() / "src/app/it's/.git"));
    EXPECT_EQ(clone(alias(), "/nowhere.git", "~/src/app/it's").value(), *cloned);  // already there

    auto denied = clone(alias(), "ssh://u:secret@127.0.0.1:1/x.git", "~/src/app/other");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().find("secret"), std::string::npos) << denied.error();
    auto missing = clone(alias(), (sshd->host_home() / "none.git").string(), "~/src/app/third");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("does not exist"), std::string::npos) << missing.error();
    EXPECT_EQ(clone(alias(), "a b", "~/src/x").error(), "invalid repository URL");
    EXPECT_EQ(clone(alias(), "u", "~/work/x").error(),
              "~/work/x is outside ~/src and ~/corvex-orchestrator on " + alias() + "; the app only works there.");

    EXPECT_EQ(is_dir(alias(), "~/src/app"), fs::canonical(sshd->host_home() / "src/app").string());
    EXPECT_EQ(is_dir(alias(), "~/src/none"), std::nullopt);
    fs::create_directory_symlink("/tmp", sshd->host_home() / "src" / "out");
    EXPECT_EQ(is_dir(alias(), "~/src/out"), std::nullopt);
}

TEST_F(HostOps, PreCheck) {
    const fs::path h = sshd->host_home();
    fs::create_directory_symlink("/tmp", h / "src" / "out");
    EXPECT_EQ(setup(alias(), "~/work/app", true, true).error(),
              "~/work/app is outside ~/src and ~/corvex-orchestrator on " + alias() + "; the app only works there.");
    EXPECT_EQ(setup(alias(), "~/src/out", true, true).error(),
              "~/src/out is outside ~/src and ~/corvex-orchestrator on " + alias() + "; the app only works there.");
    EXPECT_EQ(setup(alias(), "~/src/none", false, false).error(), "~/src/none is not a folder on " + alias() + ".");

    // No ~/.claude.json: made with the trust and the recommendation off.
    test::write_file(h / "src/app/.mcp.json", "{\"mcpServers\":{}}\n");
    auto s = setup(alias(), "~/src/app", true, true);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->home, home());
    EXPECT_EQ(s->cwd, fs::canonical(h / "src/app").string());
    EXPECT_EQ(s->mcp, "{\"mcpServers\":{}}\n\n");  // untrimmed: the blank line before the next marker stays
    EXPECT_EQ(s->proxy_why, "no Corvex proxy answers on 127.0.0.1:4444");
    const Json state = Json::parse(test::read_file(h / ".claude.json"));
    EXPECT_EQ(state["projects"][s->cwd]["hasTrustDialogAccepted"], true);
    EXPECT_EQ(state["lspRecommendationDisabled"], true);
    EXPECT_EQ(test::mode_of(h / ".claude.json") & 0777, 0600u);

    // An agent's choice is not trusted; an unparsable file is left alone.
    fs::create_directories(h / "src/b");
    ASSERT_TRUE(setup(alias(), "~/src/b", true, false));
    EXPECT_FALSE(Json::parse(test::read_file(h / ".claude.json"))["projects"].contains(fs::canonical(h / "src/b").string()));
    test::write_file(h / ".claude.json", "{\"half\":");
    ASSERT_TRUE(setup(alias(), "~/src/app", true, true));
    EXPECT_EQ(test::read_file(h / ".claude.json"), "{\"half\":");

    // Another agent: no trust or proxy step.
    auto other = setup(alias(), "~/src/app", false, false);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->proxy_why, "the host did not report its Corvex proxy");
    EXPECT_TRUE(other->lsp.empty());
}

TEST_F(HostOps, ProxyVerdicts) {
    struct Case {
        std::string caps;
        std::string why;
    };
    const Case cases[] = {
        {R"({"proxy":{"enabled":false}})", "the Corvex proxy is turned off there"},
        {R"({"proxy":{"port":"1"}})", "no Corvex proxy answers on 127.0.0.1:1, and starting it failed"},
    };
    test::write_file(sshd->host_bin() / "cor-vex", "#!/bin/sh\n[ \"$1\" = capabilities ] && cat \"$HOME/caps.json\"\nexit 0\n");
    fs::permissions(sshd->host_bin() / "cor-vex", fs::perms::owner_all);
    for (const auto& c : cases) {
        test::write_file(sshd->host_home() / "caps.json", c.caps);
        auto s = setup(alias(), "~/src/app", true, true);
        ASSERT_TRUE(s) << s.error();
        EXPECT_EQ(s->proxy_why, c.why) << c.caps;
        EXPECT_FALSE(s->proxy_port);
    }
}

// Verified only when the listener is the host's own companion: a compiled
// stand-in, since a script's /proc/PID/exe is its interpreter.
TEST_F(HostOps, ProxyVerifiedWhenTheListenerRunsTheHostsCompanion) {
    const std::uint16_t port = test::Sshd::free_port();
    // The compiled front hands every other call to the Python fake it is told of.
    sshd->host_env({{"COR_VEX_FAKE_SCENARIO", (root() / "cor-vex.json").string()},
                    {"COR_VEX_FAKE_PYTHON", test::FakeCorvex::source().string()}});
    test::write_file(root() / "cor-vex.json",
                     Json{{"cli", Json::array({{{"args", {"capabilities", "--json"}},
                                                {"json", {{"proxy", {{"port", port}}}}}}})}}
                         .dump());
    fs::create_symlink(test::FakeCorvex::front(), sshd->host_bin() / "cor-vex");
    process::Command c(test::FakeCorvex::front().string(), {"proxy", "serve", "--port=" + std::to_string(port)});
    auto proxy = process::Child::start(std::move(c));
    ASSERT_TRUE(proxy);
    std::optional<RemoteSetup> s;
    for (int i = 0; i < 50; ++i) {  // until the stand-in listens
        auto got = setup(alias(), "~/src/app", true, false);
        ASSERT_TRUE(got) << got.error();
        s = *got;
        if (s->proxy_port) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(s->proxy_port, std::optional<std::uint16_t>(port)) << s->proxy_why;
    EXPECT_EQ(s->proxy_why, "");

    // Another program on the host's PATH as cor-vex: the listener is not it.
    fs::remove(sshd->host_bin() / "cor-vex");
    fs::copy_file(test::FakeCorvex::front(), sshd->host_bin() / "cor-vex");
    fs::permissions(sshd->host_bin() / "cor-vex", fs::perms::owner_all);
    auto other = setup(alias(), "~/src/app", true, false);
    ASSERT_TRUE(other) << other.error();
    EXPECT_FALSE(other->proxy_port);
    EXPECT_EQ(other->proxy_why, "the proxy on port " + std::to_string(port) + " does not run this host's cor-vex");
    off_main::stop(*proxy);
}

TEST_F(HostOps, AttachmentsLandInTheSessionsFolder) {
    test::write_file(root() / "a b.txt", "one");
    test::write_file(root() / "x.png", "png");
    auto up = chat_files::upload(alias(), "s-9", {(root() / "a b.txt").string(), (root() / "x.png").string()});
    ASSERT_TRUE(up) << up.error().message;
    ASSERT_EQ(up->size(), 2u);
    EXPECT_TRUE((*up)[0].ends_with("-0-a-b.txt")) << (*up)[0];
    EXPECT_EQ(test::read_file((*up)[1]), "png");
    EXPECT_EQ(test::mode_of(fs::path((*up)[0]).parent_path()) & 0777, 0700u);
    EXPECT_EQ(chat_files::upload(alias(), "s-9", {root().string()}).error().message,
              root().filename().string() + " is not a file: a session on " + alias() + " gets files only.");
}

}  // namespace
}  // namespace corvex::remote

namespace corvex::remote {
namespace {

// The hook commands of a host session reach this computer's receiver: the
// run folder's curl file names app.sock, which the shared connection
// forwards to the channel socket, which passes the remote token's route on.
TEST_F(HostOps, AHookPostedOnTheHostReachesTheReceiver) {
    const std::string receiver = R"PY(import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0))).decode()
        with open(sys.argv[1], "a") as f:
            f.write(self.path + " " + self.headers.get("X-WS-Session", "-") + " " + body + "\n")
        self.send_response(200); self.send_header("Content-Length", "2"); self.end_headers(); self.wfile.write(b"ok")
    def log_message(self, *a): pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";
    test::write_file(root() / "receiver.py", receiver);
    const fs::path log = root() / "posts";
    process::Command c("python3", {(root() / "receiver.py").string(), log.string()});
    c.out = process::Stdio::pipe();
    auto server = process::Child::start(std::move(c));
    ASSERT_TRUE(server);
    std::string port_text;
    char ch = 0;
    while (::read(server->stdout_fd().get(), &ch, 1) == 1 && ch != '\n') port_text += ch;
    const auto port = static_cast<std::uint16_t>(std::stoi(port_text));

    const std::string token = hooks::remote_token();
    ASSERT_EQ(ensure_master(alias(), port, Creds{token, "hook-tok", "agent-tok"}), std::nullopt);
    auto wrote = run(alias(), session_start::run_files_script(home(), session_start::run_files(session_start::run_folder(home()), token)), 15s);
    ASSERT_TRUE(wrote && wrote->ok) << (wrote ? wrote->err : wrote.error());
    const fs::path run_dir = sshd->host_home() / ".local/share/cloud-remote/run";
    EXPECT_EQ(test::mode_of(run_dir) & 0777, 0700u);
    EXPECT_EQ(test::mode_of(run_dir / "hook.curl") & 0777, 0600u);
    EXPECT_EQ(test::mode_of(run_dir / "bridge.py") & 0777, 0600u);

    // The forward of app.sock may still be on its way when the shared
    // connection answers its check: a few tries.
    std::expected<Out, std::string> posted = std::unexpected(std::string("not tried"));
    for (int i = 0; i < 30; ++i) {
        posted = run(alias(),
                     "export CORVEX_WS_SESSION=s-7; printf '{\"e\":1}' | curl -s -X POST -H \"X-WS-Session: $CORVEX_WS_SESSION\" "
                     "--data-binary @- -K " + sq(session_start::run_folder(home()) + "/hook.curl"),
                     15s);
        if (posted && posted->ok && posted->out == "ok") break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(posted && posted->ok) << (posted ? posted->err + posted->out : posted.error());
    EXPECT_EQ(posted->out, "ok");
    EXPECT_EQ(test::read_file(log), "/hook/" + token + " s-7 {\"e\":1}\n");
    off_main::stop(*server);
    disconnect(alias());
}

}  // namespace
}  // namespace corvex::remote
