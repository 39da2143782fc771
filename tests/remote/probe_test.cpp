#include "remote/probe.hpp"

#include <gtest/gtest.h>

#include "remote/remote.hpp"
#include "remote/remote_agents.hpp"
#include "support/sshd.hpp"

namespace corvex::remote {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Probe read(const std::string& out) {
    Probe p;
    read_probe(out, p);
    return p;
}

TEST(ProbeReading, SectionsToFields) {
    auto p = read("@@uname\nDarwin arm64\n@@os\n@@home\n/Users/u\n@@cpus\n+8\n@@load\ninf\n@@mem\n"
                  "MemTotal:        1 kB\r\nMemAvailable:   x kB\nMemTotal: 3 kB\n@@gov\n0\n@@auth\n"
                  "{\"loggedIn\": false, \"authMethod\": \"key\"}\n@@daemon\nrunning\n@@persist\nyes\n"
                  "@@agents\naider\ncursor\ncodex\n@@orch\n" +
                  std::string(kLegacyOrchFolder) + "\n");
    EXPECT_EQ(p.os, "Darwin");
    EXPECT_EQ(p.arch, "arm64");
    EXPECT_EQ(p.home, "/Users/u");
    EXPECT_EQ(p.cpus, 8u);
    EXPECT_EQ(p.mem_total, 3072u) << "a later line overrides, in bytes";
    EXPECT_EQ(p.mem_available, std::nullopt);
    EXPECT_FALSE(p.governor);
    EXPECT_EQ(p.signed_in, "signed_out");
    EXPECT_EQ(p.auth_method, "key");
    EXPECT_TRUE(p.daemon);
    EXPECT_TRUE(p.survives);
    EXPECT_EQ(p.agents, (std::vector<std::string>{"codex", "aider"}));
    EXPECT_EQ(p.orch, std::string(kLegacyOrchFolder));
    ASSERT_TRUE(p.load);
    EXPECT_TRUE(std::isinf(*p.load));
    EXPECT_TRUE(p.to_json()["load"].is_null());

    auto q = read("@@uname\nLinux x86_64\n@@os\nDebian GNU/Linux 12 (bookworm)\n@@gov\n3\n@@auth\n"
                  "{\"loggedIn\": \"yes\"}\n@@mem\nMemTotal: 1 kB\n");
    EXPECT_EQ(q.os, "Debian GNU/Linux 12 (bookworm)");
    EXPECT_TRUE(q.governor);
    EXPECT_EQ(q.signed_in, "unknown");
    EXPECT_EQ(q.mem_total, 1024u);
    EXPECT_EQ(q.agents, std::vector<std::string>{}) << "a missing section is an empty list";
    EXPECT_EQ(read("@@auth\nnot json\n").signed_in, "unknown");
    EXPECT_EQ(read("@@auth\nnot json\n").auth_method, std::nullopt);
}

TEST(ProbeReading, JsonFormKeysInOrder) {
    Probe p;
    p.alias = "h";
    p.error = "h did not answer.";
    const auto j = p.to_json();
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"alias", "reachable", "error", "os", "arch", "claude", "corvex", "tmux",
                                              "git", "signed_in", "auth_method", "cpus", "load", "mem_total",
                                              "mem_available", "home", "ms", "ready", "governor", "survives",
                                              "daemon", "orch", "agents"}));
    EXPECT_TRUE(j["agents"].is_null());
    EXPECT_EQ(j["signed_in"], "unknown");
}

TEST(RemoteAgents, ProbeSnippetAndReading) {
    EXPECT_EQ(remote_agents::probe_sh(),
              "echo @@agents; for b in codex cursor-agent aider; do command -v \"$b\" >/dev/null 2>&1 && echo "
              "\"$b\"; done; true\n");
    EXPECT_EQ(remote_agents::parse_probe(" aider \r\ncodex\ncodex\n"), (std::vector<std::string>{"codex", "aider"}));
    EXPECT_TRUE(remote_agents::parse_probe("cursor\n").empty());
}

class ProbeRetry : public ::testing::Test {
protected:
    void TearDown() override {
        testing::set_runner({});
        testing::set_probe_timing({}, 1500ms);
        testing::reset_probes();
    }
};

TEST_F(ProbeRetry, TwoFailuresWaitOnceAndAreExplained) {
    int runs = 0;
    testing::set_runner([&](const std::string&, const std::string&, std::chrono::milliseconds limit) {
        ++runs;
        EXPECT_EQ(limit, 25s);
        return Out{.out = "", .err = "ssh: connect to host h port 22: Connection refused", .code = 255, .ok = false};
    });
    const auto p = probe("h");
    EXPECT_EQ(runs, 2);
    EXPECT_FALSE(p.reachable);
    EXPECT_EQ(p.error, "h cannot be reached (ssh: connect to host h port 22: Connection refused).");
    EXPECT_GE(p.ms, 1500u);
    EXPECT_EQ(p.agents, std::nullopt);
}

TEST_F(ProbeRetry, TheSecondOutcomeCountsAndTheCacheAges) {
    auto now = std::chrono::steady_clock::now();
    testing::set_probe_timing([&] { return now; }, 0ms);
    int runs = 0;
    testing::set_runner([&](const std::string&, const std::string&,
                            std::chrono::milliseconds) -> std::expected<Out, std::string> {
        if (++runs == 1) return std::unexpected(std::string("h did not answer within 25 s"));
        return Out{.out = "@@claude\n2.1\n@@corvex\n1\n@@tmux\ntmux 3.3a\n@@auth\n{\"loggedIn\":true}\n", .err = "",
                   .code = 0, .ok = true};
    });
    const auto p = probe("h");
    EXPECT_TRUE(p.reachable);
    EXPECT_EQ(p.error, std::nullopt);
    EXPECT_TRUE(p.ready) << "git is not needed";
    now += 29s;
    ASSERT_TRUE(cached("h", 30s));
    EXPECT_EQ(cached("h", 30s)->ms, p.ms);
    now += 1s;
    EXPECT_FALSE(cached("h", 30s)) << "exactly 30 s old is too old";
    EXPECT_TRUE(cached("h", 86400s));
    EXPECT_FALSE(cached("other", 86400s));
}

class HostProbe : public test::SshdTest {
protected:
    void SetUp() override {
        SshdTest::SetUp();
        testing::reset_probes();
        const fs::path fakes = fs::path(CORVEX_SOURCE_DIR) / "tests/fakes";
        test::write_file(root() / "corvex.json",
                         R"({"cli":[{"args":["daemon","status"],"stdout":"Status: running\n"}]})");
        host_program("claude", "FAKE_CLAUDE_SCENARIO='" + (root() / "claude.json").string() + "' exec '" +
                                   (fakes / "claude").string() + "' \"$@\"");
        // The fake companion reads (and logs) all of its standard input, which
        // on a host is the rest of the piped script: it gets none here.
        host_program("cor-vex", "COR_VEX_FAKE_SCENARIO='" + (root() / "corvex.json").string() +
                                    "' COR_VEX_DATA_DIR='" + (root() / "cv").string() + "' exec '" +
                                    (fakes / "cor-vex").string() + "' \"$@\" </dev/null");
        host_program("aider", "exit 0");
        fs::create_directories(sshd->host_home() / std::string(kOrchFolder));
        test::write_file(sshd->host_home() / ".claude/settings.json", "a\nhook govern x\nhook govern y\n");
    }
    void host_program(const std::string& name, const std::string& body) {
        test::write_file(sshd->host_bin() / name, "#!/bin/sh\n" + body + "\n");
        fs::permissions(sshd->host_bin() / name, fs::perms::owner_all, fs::perm_options::replace);
    }
};

TEST_F(HostProbe, AHostWithTheToolsIsReady) {
    test::write_file(root() / "claude.json", "{}");
    const auto p = probe(sshd->alias());
    ASSERT_TRUE(p.reachable) << p.error.value_or("");
    EXPECT_EQ(p.home, sshd->host_home().string());
    EXPECT_EQ(p.claude, "2.1.0 (Claude Code)");
    EXPECT_EQ(p.corvex, "cor-vex 0.0.0-fake");
    EXPECT_TRUE(p.tmux && p.tmux->starts_with("tmux ")) << p.tmux.value_or("");
    EXPECT_TRUE(p.git && p.git->starts_with("git version")) << p.git.value_or("");
    EXPECT_EQ(p.signed_in, "signed_in");
    EXPECT_EQ(p.auth_method, "claude.ai");
    EXPECT_TRUE(p.daemon);
    EXPECT_TRUE(p.governor);
    EXPECT_EQ(p.orch, std::string(kOrchFolder));
    EXPECT_EQ(p.agents, std::vector<std::string>{"aider"});
    EXPECT_EQ(p.os.has_value(), true);
    EXPECT_EQ(p.arch.has_value(), true);
    EXPECT_GT(p.cpus.value_or(0), 0u);
    EXPECT_GT(p.mem_total.value_or(0), p.mem_available.value_or(0));
    EXPECT_EQ(p.mem_total.value_or(1) % 1024, 0u) << "kB become bytes";
    EXPECT_TRUE(p.ready);
    EXPECT_TRUE(cached(sshd->alias(), 30s));
}

TEST_F(HostProbe, NoSignInJsonIsNotReady) {
    test::write_file(root() / "claude.json", R"({"auth": {"stdout": "please log in\n", "exit": 1}})");
    const auto p = probe(sshd->alias());
    ASSERT_TRUE(p.reachable) << p.error.value_or("");
    EXPECT_EQ(p.signed_in, "unknown");
    EXPECT_FALSE(p.ready);
}

}  // namespace
}  // namespace corvex::remote
