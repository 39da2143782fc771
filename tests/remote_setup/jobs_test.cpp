// Streamed setup jobs, installs, clones and facts against the real sshd.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "platform/off_main.hpp"
#include "remote/runner.hpp"
#include "remote_setup/clone.hpp"
#include "remote_setup/facts.hpp"
#include "remote_setup/git_access.hpp"
#include "remote_setup/install.hpp"
#include "remote_setup/jobs.hpp"
#include "support/eventually.hpp"
#include "support/fake_corvex.hpp"
#include "support/fixtures.hpp"
#include "support/recording_host.hpp"
#include "support/sshd.hpp"

namespace corvex::remote_setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SetupLines, ProgressCleaningAndOutcomes) {
    const std::pair<std::string, std::optional<std::uint64_t>> rows[] = {
        {"Receiving objects:  45% (45/100)", 46}, {"Receiving objects: 100% (100/100), done.", 90},
        {"Resolving deltas: 100% (7/7), done.", 100}, {"Counting objects: 30%", 3},
        {"counting objects 12", 1}, {"Something 40%", std::nullopt}, {"Receiving objects: 45 %", std::nullopt},
    };
    for (const auto& [line, want] : rows) EXPECT_EQ(git_progress(line), want) << line;
    EXPECT_EQ(clean_line("\x1b[32mgreen\x1b[0m  "), "green");
    EXPECT_EQ(clean_line("\x1b]0;title\x07text\x01"), "text");
    EXPECT_EQ(clean_line("   "), "");

    JobOut out;
    out.ok = true;
    out.marks["fail"] = "why";
    EXPECT_EQ(done(out, "Fine.").say, "why");
    EXPECT_FALSE(done(out, "Fine.").ok);
    out.marks.clear();
    out.ok = false;
    out.log = {"a", "b", " "};
    EXPECT_EQ(done(out, "Fine.").say, "b");
    out.log.clear();
    EXPECT_EQ(done(out, "Fine.").say, "It did not finish.");
    out.ok = true;
    out.marks["version"] = "1.2";
    auto d = done(out, "Fine.");
    EXPECT_EQ(d.to_json().dump(), R"({"ok":true,"say":"Fine.","version":"1.2","marks":{"version":"1.2"},"detail":""})");
}

class SetupJobs : public test::SshdTest {
protected:
    std::vector<Json> events(const std::string& job) {
        std::vector<Json> out;
        for (const auto& [name, payload] : host.events()) {
            if (name == "remote-setup" && payload["job"] == job) out.push_back(payload);
        }
        return out;
    }
    test::RecordingHost host;
};

TEST_F(SetupJobs, AJobStreamsItsLinesStepsMarksAndEnds) {
    const std::string script =
        "echo '@@step Downloading'\necho '@@progress 1024 4096'\nprintf 'a\\rb\\n'\necho '@@fail one'\n"
        "echo '@@fail two'\necho '@@bad-name x'\necho '@@'\necho 'https://user:pw@git.example/r'\n"
        "head -c 70000 /dev/zero | tr '\\0' y; echo\nexit 3\n";
    auto out = stream(&host, sshd->alias(), "j1", script, 60s);
    ASSERT_TRUE(out) << out.error();
    EXPECT_FALSE(out->ok);
    EXPECT_EQ(out->marks.at("fail"), "two");
    EXPECT_EQ(out->marks.at(""), "");
    EXPECT_FALSE(out->marks.contains("bad-name"));
    ASSERT_GE(out->log.size(), 5u);
    EXPECT_EQ(out->log[0], "Downloading");
    EXPECT_EQ(out->log[1], "a");
    EXPECT_EQ(out->log[2], "b");
    EXPECT_EQ(out->log[3], "https://***@git.example/r") << "credentials are masked";
    EXPECT_EQ(out->log[4].size(), 65536u) << "a long line is cut at 64 KiB";
    auto ev = events("j1");
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.front()["kind"], "step");
    EXPECT_EQ(ev[1].dump(), R"({"job":"j1","kind":"progress","text":"","done":1024,"total":4096})");
    EXPECT_EQ(ev.back()["kind"], "end");
    EXPECT_FALSE(testing::registered("j1"));
    EXPECT_EQ(done(*out, "ok").say, "two");
}

TEST_F(SetupJobs, ACancelEndsTheJobOnBothSides) {
    const fs::path marker = sshd->host_home() / "still-running";
    auto job = std::async(std::launch::async, [&] {
        return stream(&host, sshd->alias(), "long", "sleep 60.4711; touch '" + marker.string() + "'\n", 120s);
    });
    // Cancelled once the work runs on the host, whether or not the host's
    // word of who its shell is has been read here yet: that work ends too.
    const auto running = [] {
        auto ps = off_main::output_within(process::Command("pgrep", {"-f", "^sleep 60.4711$"}), 5s);
        return ps && !ps->out.empty();
    };
    ASSERT_TRUE(test::eventually(running));
    cancel("long");
    auto out = job.get();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "Cancelled. Nothing half-done was left in place.");
    // The host's sleep is gone too (TERM to the job's session on the host).
    EXPECT_TRUE(test::eventually([&] { return !running(); })) << "the host side was ended";
    EXPECT_FALSE(fs::exists(marker));
    cancel("long");  // unknown now: nothing happens
    cancel("never-started");
}

TEST_F(SetupJobs, AFirmJobCannotBeCancelledAndAReusedIdKeepsItsCancel) {
    auto firm = std::async(std::launch::async, [&] {
        return stream(&host, sshd->alias(), "firm", "echo '@@firm yes'\nsleep 2\necho done\n", 60s);
    });
    // The event comes once the job is marked firm.
    ASSERT_TRUE(test::eventually([&] { return !events("firm").empty(); }));
    cancel("firm");
    auto out = firm.get();
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->ok);

    // Two jobs under one id: the first one's end leaves the second's record.
    // The first ends only once the second has said its step, that is once
    // the second is registered.
    const fs::path go = sshd->host_home() / "first-may-end";
    auto first = std::async(std::launch::async, [&] {
        return stream(&host, sshd->alias(), "same",
                      "echo '@@step first'\nuntil [ -e '" + go.string() + "' ]; do sleep 0.05; done\n", 60s);
    });
    const auto step_of = [&](const std::string& text) {
        return [&, text] {
            for (const auto& e : events("same"))
                if (e["kind"] == "step" && e["text"] == text) return true;
            return false;
        };
    };
    ASSERT_TRUE(test::eventually(step_of("first")));
    auto second = std::async(std::launch::async, [&] {
        return stream(&host, sshd->alias(), "same", "echo '@@step second'\nsleep 30\n", 60s);
    });
    ASSERT_TRUE(test::eventually(step_of("second")));
    test::write_file(go, "");
    ASSERT_TRUE(first.get());
    EXPECT_TRUE(testing::registered("same")) << "the older job's end removed only its own record";
    cancel("same");
    auto cancelled = second.get();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "Cancelled. Nothing half-done was left in place.");
}

TEST_F(SetupJobs, RunnerErrors) {
    EXPECT_EQ(stream(&host, "-x", "e", "true", 10s).error(), "invalid host");
    EXPECT_TRUE(events("e").empty());
    auto slow = stream(&host, sshd->alias(), "slow", "sleep 30\n", 2s);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error(), "This took longer than 0 minute and was stopped.");
    sshd->stop();
    auto down = stream(&host, sshd->alias(), "down", "true\n", 20s);
    ASSERT_FALSE(down);
    EXPECT_TRUE(down.error().starts_with("sshd-test cannot be reached")) << down.error();
}

// A loopback web server for the installers' downloads.
class WebServer {
public:
    explicit WebServer(const fs::path& dir) {
        m_port = test::Sshd::free_port();
        process::Command c("python3", {"-m", "http.server", std::to_string(m_port), "--bind", "127.0.0.1",
                                       "--directory", dir.string()});
        m_child = std::make_unique<process::Child>(std::move(*process::Child::start(std::move(c))));
        for (int i = 0; i < 100; ++i) {
            auto r = off_main::output_within(
                process::Command("curl", {"-fsS", "-o", "/dev/null", "http://127.0.0.1:" + std::to_string(m_port) + "/"}),
                5s);
            if (r && r->status.success()) break;
            std::this_thread::sleep_for(50ms);
        }
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

private:
    std::uint16_t m_port;
    std::unique_ptr<process::Child> m_child;
};

class SetupInstall : public SetupJobs {
protected:
    void SetUp() override {
        SetupJobs::SetUp();
        fs::create_directories(root() / "www/v3.12.17");
        // The fake companion as a release archive of the musl build (glibc 2.31 below).
        // The fake companion reads all of its standard input, which on a host
        // is the rest of the piped script: the packaged one gets none.
        fs::create_directories(root() / "pkg");
        test::write_file(root() / "pkg/cor-vex", "#!/bin/sh\nexec '" +
                                                     (fs::path(CORVEX_SOURCE_DIR) / "tests/fakes/cor-vex").string() +
                                                     "' \"$@\" </dev/null\n");
        fs::permissions(root() / "pkg/cor-vex", fs::perms::owner_all, fs::perm_options::replace);
        test::sh("tar -czf '" + (root() / "www/v3.12.17/cor-vex-x86_64-unknown-linux-musl.tar.gz").string() +
                 "' -C '" + (root() / "pkg").string() + "' cor-vex");
        digest = test::sh("sha256sum '" + (root() / "www/v3.12.17/cor-vex-x86_64-unknown-linux-musl.tar.gz").string() +
                          "' | cut -d' ' -f1");
        fs::copy_file(fs::path(CORVEX_SOURCE_DIR) / "tests/fakes/ldd", sshd->host_bin() / "ldd");
        test::write_file(root() / "www/claude-install.sh",
                         "mkdir -p \"$HOME/.local/bin\"; printf '#!/bin/sh\\necho \"9.9.9 (Claude Code)\"\\n' > "
                         "\"$HOME/.local/bin/claude\"; chmod +x \"$HOME/.local/bin/claude\"\n");
        claude_digest = test::sh("sha256sum '" + (root() / "www/claude-install.sh").string() + "' | cut -d' ' -f1");
        server = std::make_unique<WebServer>(root() / "www");
    }
    void TearDown() override {
        testing::set_pins(std::nullopt);
        server.reset();
        SetupJobs::TearDown();
    }
    Pins pins_with(std::string companion_digest) {
        Pins p;
        p.companion_base = server->url();
        p.companion_digests["x86_64-unknown-linux-musl"] = companion_digest;
        p.claude_url = server->url() + "/claude-install.sh";
        p.claude_sha256 = claude_digest;
        return p;
    }
    std::string digest, claude_digest;
    std::unique_ptr<WebServer> server;
};

TEST_F(SetupInstall, TheCompanionIsCheckedBeforeItIsInstalled) {
    if (test::sh("uname -m") != "x86_64") GTEST_SKIP() << "the archive is made for x86_64";
    testing::set_pins(pins_with(std::string(64, '0')));
    auto wrong = install(&host, sshd->alias(), "i1", "corvex");
    ASSERT_TRUE(wrong) << wrong.error();
    EXPECT_FALSE(wrong->ok);
    EXPECT_TRUE(wrong->say.starts_with("The checksum does not match")) << wrong->say;
    EXPECT_FALSE(fs::exists(sshd->host_bin() / "cor-vex"));

    testing::set_pins(pins_with(digest));
    auto right = install(&host, sshd->alias(), "i2", "corvex");
    ASSERT_TRUE(right) << right.error();
    EXPECT_TRUE(right->ok) << right->say << "\n" << right->detail;
    EXPECT_EQ(right->say, "Corvex is installed.");
    EXPECT_EQ(right->version, "cor-vex 0.0.0-fake") << right->detail << "\n" << right->to_json().dump();
    EXPECT_TRUE(fs::exists(sshd->host_bin() / "cor-vex"));
    EXPECT_TRUE(right->detail.contains("Downloading Corvex 3.12.17 for x86_64-unknown-linux-musl")) << right->detail;

    testing::set_pins(Pins{});
    EXPECT_EQ(install(&host, sshd->alias(), "i3", "corvex").error(),
              "This build has no pinned download for the corvex step, so it was not run.");
    EXPECT_EQ(install(&host, sshd->alias(), "i4", "nonsense").error(), "unknown step");
}

TEST_F(SetupInstall, ClaudesInstallerRunsOnlyWithItsPinnedDigest) {
    auto p = pins_with(digest);
    p.claude_sha256 = std::string(64, 'a');
    testing::set_pins(p);
    auto wrong = install(&host, sshd->alias(), "c1", "claude");
    ASSERT_TRUE(wrong) << wrong.error();
    EXPECT_FALSE(wrong->ok);
    EXPECT_TRUE(wrong->say.starts_with("The Claude Code installer's checksum does not match")) << wrong->say;
    EXPECT_FALSE(fs::exists(sshd->host_bin() / "claude")) << "nothing was run";
    testing::set_pins(pins_with(digest));
    auto right = install(&host, sshd->alias(), "c2", "claude");
    ASSERT_TRUE(right) << right.error();
    EXPECT_TRUE(right->ok) << right->say << "\n" << right->detail;
    EXPECT_EQ(right->version, "9.9.9 (Claude Code)");
    auto nopin = pins_with(digest);
    nopin.claude_sha256.clear();
    testing::set_pins(nopin);
    EXPECT_EQ(install(&host, sshd->alias(), "c3", "claude").error(),
              "This build has no pinned download for the claude step, so it was not run.");
}

TEST_F(SetupInstall, NodeComesOnlyThroughTheCheckedNvmInstaller) {
    // The installer leaves an nvm whose install puts a node of its own first on PATH.
    test::write_file(root() / "www/nvm-install.sh", R"SH(mkdir -p "$HOME/.nvm"
cat > "$HOME/.nvm/nvm.sh" <<'NVM'
nvm() {
  echo "$*" >> "$NVM_DIR/calls"
  if [ "$1" = install ]; then
    mkdir -p "$NVM_DIR/versions/node/v22.9.9/bin"
    printf '#!/bin/sh\necho v22.9.9\n' > "$NVM_DIR/versions/node/v22.9.9/bin/node"
    chmod +x "$NVM_DIR/versions/node/v22.9.9/bin/node"
    PATH="$NVM_DIR/versions/node/v22.9.9/bin:$PATH"
  fi
}
NVM
)SH");
    const fs::path nvm = sshd->host_home() / ".nvm";
    auto p = pins_with(digest);
    p.nvm_url = server->url() + "/nvm-install.sh";
    p.nvm_sha256 = std::string(64, 'b');
    testing::set_pins(p);
    auto wrong = install(&host, sshd->alias(), "n1", "node");
    ASSERT_TRUE(wrong) << wrong.error();
    EXPECT_FALSE(wrong->ok);
    EXPECT_EQ(wrong->say, "The nvm installer's checksum does not match. Nothing was installed.");
    EXPECT_FALSE(fs::exists(nvm)) << "nothing was run";

    p.nvm_sha256 = test::sh("sha256sum '" + (root() / "www/nvm-install.sh").string() + "' | cut -d' ' -f1");
    testing::set_pins(p);
    auto right = install(&host, sshd->alias(), "n2", "node");
    ASSERT_TRUE(right) << right.error();
    EXPECT_TRUE(right->ok) << right->say << "\n" << right->detail;
    EXPECT_EQ(right->say, "Node is installed.");
    EXPECT_EQ(right->version, "v22.9.9") << right->detail;
    EXPECT_TRUE(right->detail.contains("Checksum verified")) << right->detail;
    EXPECT_EQ(test::read_file(nvm / "calls"), "install --lts --no-progress\nalias default lts/*\n");

    // An nvm already there is used as it is: nothing is downloaded again.
    fs::remove(root() / "www/nvm-install.sh");
    auto again = install(&host, sshd->alias(), "n3", "node");
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->ok) << again->say << "\n" << again->detail;
    EXPECT_FALSE(again->detail.contains("Downloading nvm")) << again->detail;

    p.nvm_sha256.clear();
    testing::set_pins(p);
    EXPECT_EQ(install(&host, sshd->alias(), "n4", "node").error(),
              "This build has no pinned download for the node step, so it was not run.");
}

TEST_F(SetupInstall, OnboardingRunsTheHostsCompanionAndReportsItsDoctor) {
    auto missing = install(&host, sshd->alias(), "o1", "onboard");
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_FALSE(missing->ok);
    EXPECT_EQ(missing->say, "Corvex is not installed yet.");

    const fs::path scenario = sshd->host_home() / "cor-vex.json", log = sshd->host_home() / "cor-vex.log";
    sshd->host_env({{"COR_VEX_FAKE_SCENARIO", scenario.string()}, {"COR_VEX_FAKE_LOG", log.string()}});
    fs::create_symlink(test::FakeCorvex::source(), sshd->host_bin() / "cor-vex");
    struct Case {
        int onboard_exit;
        bool warned;
    };
    for (const Case c : {Case{0, false}, Case{2, true}}) {
        test::write_file(scenario, Json{{"cli", Json::array({{{"args", {"onboard", "--no-agent-aliases"}},
                                                               {"stdout", "Onboarded.\n"},
                                                               {"exit", c.onboard_exit}},
                                                              {{"args", {"doctor"}},
                                                               {"stdout", "proxy ok\nSummary: 7 passed, 1 warning\n"}}})}}
                                       .dump());
        auto done = install(&host, sshd->alias(), "o2-" + std::to_string(c.onboard_exit), "onboard");
        ASSERT_TRUE(done) << done.error();
        EXPECT_TRUE(done->ok) << done->say << "\n" << done->detail;
        EXPECT_EQ(done->say, "Corvex is set up on the host.");
        EXPECT_EQ(done->marks["doctor"], "7 passed, 1 warning") << done->to_json().dump();
        EXPECT_EQ(done->marks.contains("warn"), c.warned) << done->to_json().dump();
        EXPECT_TRUE(done->detail.contains("proxy ok")) << done->detail;
    }
    // Both runs onboarded without the shell aliases.
    EXPECT_EQ(test::sh("grep -c '\"--no-agent-aliases\"' '" + log.string() + "'"), "2");
}

TEST_F(SetupInstall, TheGitKeyStep) {
    auto made = install(&host, sshd->alias(), "k1", "git_key");
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(made->ok) << made->say;
    EXPECT_EQ(made->marks.at("made"), "yes");
    EXPECT_EQ(made->marks.at("path"), (sshd->host_home() / ".ssh/id_ed25519").string());
    EXPECT_TRUE(made->marks.at("fp").starts_with("SHA256:"));
    auto plain = install(&host, sshd->alias(), "k2", "git_key");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->marks.contains("made"));
    EXPECT_FALSE(plain->marks.contains("needs_config"));
    // A key with a passphrase: the app's own key, named in the config later.
    fs::remove(sshd->host_home() / ".ssh/id_ed25519");
    fs::remove(sshd->host_home() / ".ssh/id_ed25519.pub");
    test::sh("ssh-keygen -q -t ed25519 -N secret -f '" + (sshd->host_home() / ".ssh/id_ed25519").string() + "'");
    auto own = install(&host, sshd->alias(), "k3", "git_key");
    ASSERT_TRUE(own);
    EXPECT_EQ(own->marks.at("path"), (sshd->host_home() / ".ssh/id_ed25519_corvex").string());
    EXPECT_EQ(own->marks.at("needs_config"), "yes");
    EXPECT_EQ(own->marks.at("made"), "yes");
    // ssh-keygen that fails: no success.
    fs::remove(sshd->host_home() / ".ssh/id_ed25519_corvex");
    test::write_file(sshd->host_bin() / "ssh-keygen", "#!/bin/sh\nexit 1\n");
    fs::permissions(sshd->host_bin() / "ssh-keygen", fs::perms::owner_all, fs::perm_options::replace);
    auto failed = install(&host, sshd->alias(), "k4", "git_key");
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->ok);
    EXPECT_EQ(failed->say, "The git key could not be made on this host.");
}

TEST_F(SetupJobs, ClonesIntoTheWorkAreaOnly) {
    test::GitRepo repo(root() / "origin");
    repo.commit_file("README", "hello\n");
    auto cloned = clone(&host, sshd->alias(), "cl1", repo.path().string(), "~/src/app");
    ASSERT_TRUE(cloned) << cloned.error();
    EXPECT_TRUE(cloned->ok) << cloned->say << cloned->detail;
    EXPECT_EQ(cloned->say, "Cloned.");
    EXPECT_EQ(cloned->marks.at("path"), (sshd->host_home() / "src/app").string());
    EXPECT_TRUE(fs::exists(sshd->host_home() / "src/app/README"));
    auto again = clone(&host, sshd->alias(), "cl2", "ssh://elsewhere/x", "~/src/app");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->marks.at("existed"), "yes");

    fs::create_directories(sshd->host_home() / "src/full");
    test::write_file(sshd->host_home() / "src/full/x", "");
    auto full = clone(&host, sshd->alias(), "cl3", repo.path().string(), "~/src/full");
    ASSERT_TRUE(full);
    EXPECT_FALSE(full->ok);
    EXPECT_EQ(full->say, (sshd->host_home() / "src/full").string() + " exists and is not empty.");

    auto broken = clone(&host, sshd->alias(), "cl4", (root() / "missing").string(), "~/src/none");
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->say, "The clone stopped; nothing was left behind.");
    EXPECT_FALSE(fs::exists(sshd->host_home() / "src/none"));

    fs::create_directories(root() / "outside");
    fs::create_directory_symlink(root() / "outside", sshd->host_home() / "src/link");
    EXPECT_EQ(clone(&host, sshd->alias(), "cl5", repo.path().string(), "~/src/link/x").error(),
              "~/src/link/x is outside ~/src and ~/corvex-orchestrator on sshd-test; the app only works there.");
    EXPECT_EQ(clone(&host, sshd->alias(), "cl6", repo.path().string(), "/tmp/x").error(),
              "/tmp/x is outside ~/src and ~/corvex-orchestrator on sshd-test; the app only works there.");
    EXPECT_EQ(clone(&host, sshd->alias(), "cl7", "-u", "~/src/y").error(), "invalid repository URL");
}

TEST_F(SetupJobs, FactsAndFolders) {
    auto f = facts(sshd->alias());
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(f->user, sshd->user());
    EXPECT_TRUE(f->curl);
    EXPECT_FALSE(f->src);
    EXPECT_EQ(f->orch, std::nullopt);
    EXPECT_EQ(folders(sshd->alias()), std::nullopt);
    EXPECT_EQ(test::mode_of(sshd->host_home() / "corvex-orchestrator"), 0700u);
    auto again = facts(sshd->alias());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->src);
    EXPECT_EQ(again->orch, "corvex-orchestrator");
}

TEST(SetupFacts, Readings) {
    auto f = parse_facts({{"uid", "1000\n"}, {"groups", "users wheels\n"}, {"libc", "musl libc (x86_64)\n"},
                          {"df", "/dev/sda1 1000 10\n"}, {"pkg", "apt-get\n"}, {"linger", "no\n"},
                          {"limits", "8589934592 2s \n"}});
    EXPECT_FALSE(f.admin);
    EXPECT_EQ(f.libc, "musl");
    EXPECT_EQ(f.disk_total, 1024000u);
    EXPECT_EQ(f.disk_free, std::nullopt);
    EXPECT_EQ(f.pkg, "apt");
    EXPECT_EQ(f.linger, false);
    EXPECT_EQ(f.limits, "8 GB RAM \u00b7 CPU 2s/s");
    auto g = parse_facts({{"uid", "0"}, {"libc", "ldd (GNU libc) 2.36"}, {"limits", "infinity infinity"}});
    EXPECT_TRUE(g.admin);
    EXPECT_EQ(g.libc, "glibc 2.36");
    EXPECT_EQ(g.limits, std::nullopt);
    EXPECT_EQ(g.linger, std::nullopt);
    EXPECT_EQ(parse_facts({{"groups", "users wheel"}}).admin, true);
    EXPECT_EQ(parse_facts({{"limits", "infinity 2s"}}).limits, "CPU 2s/s");
}

TEST(SetupGit, UrlsStatesPagesAndTheAppendScript) {
    EXPECT_EQ(parse_git_url("git@git.example:team/repo.git"), (GitUrl{"ssh", "git.example", "team/repo", std::nullopt}));
    EXPECT_EQ(parse_git_url("ssh://git@git.example:2222/team/repo.git"), (GitUrl{"ssh", "git.example", "team/repo", 2222}));
    EXPECT_EQ(parse_git_url("https://u:p@git.example:8443/team/repo.git/"),
              (GitUrl{"https", "git.example", "team/repo", 8443}));
    EXPECT_EQ(parse_git_url("http://git.example/x")->scheme, "https");
    EXPECT_EQ(parse_git_url("https://git.example"), std::nullopt);
    EXPECT_EQ(parse_git_url("git://x/y"), std::nullopt);
    EXPECT_EQ(parse_git_url(""), std::nullopt);
    EXPECT_EQ(parse_git_url("https://git.example:x/r")->port, std::nullopt);

    const std::tuple<std::string, int, std::string, std::string> rows[] = {
        {"git@h:r", 0, "", "ok"},
        {"git@h:r", 128, "Permission denied (publickey).", "auth"},
        {"https://h/r", 128, "fatal: Authentication failed for", "https_auth"},
        {"git@h:r", 128, "fatal: Authentication failed for", "other"},
        {"git@h:r", 124, "", "network"},
        {"git@h:r", 128, "Host key verification failed.", "hostkey"},
        {"git@h:r", 128, "ERROR: Repository not found.", "notfound"},
        {"git@h:r", 128, "ssh: Could not resolve hostname h", "dns"},
    };
    for (const auto& [url, status, output, state] : rows) EXPECT_EQ(classify_git(url, status, output).state, state) << output;
    EXPECT_EQ(classify_git("git@h:r", 1, "").say, "git could not reach the repository.");
    EXPECT_EQ(classify_git("https://u:secret@h/r", 0, "").url, "https://***@h/r");

    EXPECT_EQ(*key_page("git@github.com:team/repo.git", "deploy"), "https://github.com/team/repo/settings/keys/new");
    EXPECT_EQ(*key_page("git@ssh.github.com:team/repo.git", "account"), "https://github.com/settings/ssh/new");
    EXPECT_EQ(*key_page("git@github.com:team/../x", "deploy"), "https://github.com/settings/ssh/new");
    EXPECT_EQ(*key_page("https://gitlab.corp.example/g/r", "deploy"),
              "https://gitlab.corp.example/g/r/-/settings/repository#js-deploy-keys-settings");
    EXPECT_EQ(key_page("git@bitbucket.org:t/r", "deploy").error(), "The app knows the key pages of GitHub and GitLab only.");

    EXPECT_EQ(*git_config_lines({"b.example", "a.example", "b.example"}),
              "# Added by Corvex: the key git uses on this host without prompts\nHost a.example b.example\n"
              "    IdentityFile ~/.ssh/id_ed25519_corvex\n");
    EXPECT_EQ(git_config_lines({"a.example", "-x"}).error(), "A git server name is not usable.");
    EXPECT_EQ(git_config_lines({}).error(), "A git server name is not usable.");
    EXPECT_FALSE(safe_append("known_hosts", "x\nCLOUD_EOF\ny"));
    EXPECT_FALSE(safe_append("../x", "y"));
    EXPECT_TRUE(safe_append("known_hosts", "x CLOUD_EOF y"));
}

TEST_F(SetupJobs, GitServerAccessFromTheHost) {
    // The git server is the fixture's own sshd, reached from the host with
    // the host's own files (a wrapper keeps ssh away from the passwd home).
    fs::create_directories(sshd->host_home() / ".ssh");
    test::write_file(sshd->host_home() / ".ssh/config", "");
    test::write_file(sshd->host_bin() / "ssh",
                     "#!/bin/sh\nexec /usr/bin/ssh -F \"$HOME/.ssh/config\" -o UserKnownHostsFile=\"$HOME/.ssh/known_hosts\" "
                     "-o GlobalKnownHostsFile=/dev/null -o IdentitiesOnly=yes -o IdentityFile='" +
                         sshd->client_key().string() + "' \"$@\"\n");
    fs::permissions(sshd->host_bin() / "ssh", fs::perms::owner_all, fs::perm_options::replace);
    test::GitRepo repo(root() / "served");
    repo.commit_file("README", "x\n");
    const std::string url = "ssh://" + sshd->user() + "@127.0.0.1:" + std::to_string(sshd->port()) + repo.path().string();

    auto before = git_test(sshd->alias(), {url, "-bad"});
    ASSERT_TRUE(before) << before.error();
    ASSERT_EQ(before->size(), 1u);
    EXPECT_EQ((*before)[0].state, "hostkey") << (*before)[0].detail;
    EXPECT_EQ(git_trust(sshd->alias(), url, "SHA256:x"), "Scan the host key first.");
    auto keys = git_scan(sshd->alias(), url);
    ASSERT_TRUE(keys) << keys.error();
    ASSERT_EQ(keys->size(), 1u);
    EXPECT_EQ(git_trust(sshd->alias(), url, "SHA256:wrong"), "That fingerprint is not the one scanned. Scan again.");
    EXPECT_EQ(git_trust(sshd->alias(), url, (*keys)[0].fingerprint), std::nullopt);
    EXPECT_TRUE(test::read_file(sshd->host_home() / ".ssh/known_hosts").contains(sshd->host_key()));
    auto after = git_test(sshd->alias(), {url});
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ((*after)[0].state, "ok") << (*after)[0].detail;
}

}  // namespace
}  // namespace corvex::remote_setup
