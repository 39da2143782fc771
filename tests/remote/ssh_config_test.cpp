#include "remote/ssh_config.hpp"

#include <gtest/gtest.h>

#include "remote/suggestions.hpp"
#include "support/fixtures.hpp"

namespace corvex::machines {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SshConfig : public test::TempHomeTest {
protected:
    fs::path ssh() const { return home() / ".ssh"; }
    void config(const std::string& text) { test::write_file(ssh() / "config", text); }
    std::vector<std::string> aliases() {
        std::vector<std::string> out;
        for (const auto& h : scan_ssh(home()).hosts) out.push_back(h.alias);
        return out;
    }
};

TEST_F(SshConfig, HostsKeywordsAndWords) {
    config("\xEF\xBB\xBF# comment\n"
           "Host a b *.corp !x\n  HostName=ha\n  hostname second\n"
           "HOST c\n  USER \"u with space\" # trailing\n  HOSTNAME  hc\n"
           "Host d\n  User u1\nMatch all\n  User u2\n"
           "Host d\n  User u3\n"
           "Host e\r\n  User \"\"\r\n");
    const auto scan = scan_ssh(home());
    const std::vector<SshHost> want = {
        {"a", "ha", std::nullopt}, {"b", "ha", std::nullopt}, {"c", "hc", "u with space"},
        {"d", std::nullopt, "u1"}, {"e", std::nullopt, ""}};
    EXPECT_EQ(scan.hosts, want);
    EXPECT_TRUE(scan.skipped.empty());
}

TEST_F(SshConfig, IncludesGlobsDepthAndLimits) {
    // A in the main file and a in an included one: one host, named as first written.
    config("Host A\nInclude conf.d/*\nInclude ~/extra/missing\nInclude config\n");
    test::write_file(ssh() / "conf.d/b", "Host fromb\n");
    test::write_file(ssh() / "conf.d/a", "Host a fromA\n  User ua\n");
    test::write_file(ssh() / "conf.d/.hidden", "Host hidden\n");
    auto scan = scan_ssh(home());
    EXPECT_EQ(aliases(), (std::vector<std::string>{"A", "fromA", "fromb"}));
    EXPECT_EQ(scan.hosts[0].user, "ua");
    EXPECT_EQ(scan.skipped, std::vector<std::string>{(home() / "extra/missing").string() + " (not readable)"})
        << "a self-include is read once, without a line";

    // Too large (300 000 bytes) and exactly at the limit.
    config("Include big exact folder\n");
    test::write_file(ssh() / "big", "Host big\n" + std::string(300000 - 9, '#'));
    test::write_file(ssh() / "exact", "Host exact\n#" + std::string(262144 - 12, 'x'));
    fs::create_directories(ssh() / "folder");
    scan = scan_ssh(home());
    EXPECT_EQ(aliases(), std::vector<std::string>{"exact"});
    EXPECT_EQ(scan.skipped, (std::vector<std::string>{(ssh() / "big").string() + " (larger than 256 KiB)",
                                                      (ssh() / "folder").string() + " (not a regular file)"}));

    // 17 levels: the file at depth 16 may not include further.
    config("Include l1\nHost top\n");
    for (int i = 1; i <= 17; ++i) {
        test::write_file(ssh() / ("l" + std::to_string(i)),
                         "Host h" + std::to_string(i) + "\nInclude l" + std::to_string(i + 1) + "\n");
    }
    scan = scan_ssh(home());
    EXPECT_EQ(scan.hosts.size(), 17u) << "top and h1 to h16";
    EXPECT_EQ(scan.skipped, std::vector<std::string>{"l17 (includes nested more than 16 deep)"});

    // More than 64 files.
    std::string many = "Include";
    for (int i = 0; i < 70; ++i) {
        many += " m" + std::to_string(i);
        test::write_file(ssh() / ("m" + std::to_string(i)), "");
    }
    config(many + "\n");
    scan = scan_ssh(home());
    ASSERT_EQ(scan.skipped.size(), 7u);
    EXPECT_EQ(scan.skipped.front(), (ssh() / "m63").string() + " (more than 64 files)");
}

TEST_F(SshConfig, MissingOrBrokenMainFile) {
    EXPECT_TRUE(scan_ssh(home()).hosts.empty());
    EXPECT_TRUE(scan_ssh(home()).skipped.empty()) << "a missing main file is silent";
    config("Host x\n\xff\n");
    EXPECT_EQ(scan_ssh(home()).skipped, std::vector<std::string>{(ssh() / "config").string() + " (not readable)"});
}

TEST_F(SshConfig, AliasFilterOnlyInSuggestions) {
    config("Host ok -bad " + std::string(129, 'a') + " ..\n");
    EXPECT_EQ(remote::ssh_config_aliases(), (std::vector<std::string>{"ok", "-bad", std::string(129, 'a'), ".."}));
    test::ScopedEnv no_path("PATH", (root() / "empty").string());
    test::write_file(home() / ".profile", "PATH='" + (root() / "empty").string() + "'; export PATH\n");
    const auto s = suggestions();
    ASSERT_EQ(s.ssh.hosts.size(), 1u);
    EXPECT_EQ(s.ssh.hosts[0].alias, "ok");
    EXPECT_EQ(s.tailscale.state, "absent");
    EXPECT_EQ(s.to_json().dump(),
              R"({"ssh":{"hosts":[{"alias":"ok"}],"skipped":[]},"tailscale":{"state":"absent","peers":[]}})");
}

TEST(Glob, Patterns) {
    const std::tuple<std::string, std::string, bool> rows[] = {
        {"*", "abc", true},      {"a*c", "abbbc", true}, {"a*c", "abcd", false}, {"a?c", "abc", true},
        {"[a-c]x", "bx", true},  {"[!a-c]x", "bx", false}, {"[^a]x", "zx", true}, {"[ab", "[ab", true},
        {"*.conf", "x.conf", true}, {"*.conf", "x.confx", false}, {"a**", "a", true}, {"A", "a", false},
    };
    for (const auto& [p, n, m] : rows) EXPECT_EQ(glob_match(p, n), m) << p << " " << n;
}

TEST(TailscaleStatus, Readings) {
    EXPECT_EQ(read_status("  \n").state, "stopped");
    EXPECT_EQ(read_status("").note, "Tailscale is not running.");
    auto login = read_status(R"({"BackendState":"NeedsLogin"})");
    EXPECT_EQ(login.state, "stopped");
    EXPECT_EQ(login.note, "Tailscale is needslogin.");
    auto bad = read_status("not json");
    EXPECT_EQ(bad.state, "error");
    EXPECT_TRUE(bad.note->starts_with("Tailscale gave no status: ")) << *bad.note;
    auto ok = read_status(R"({"BackendState":"Running","Peer":{
        "1":{"HostName":"Alpha","Online":false,"OS":"linux","TailscaleIPs":[3,"100.1.1.1"]},
        "2":{"DNSName":"box.tail.ts.net.","Online":true},
        "3":{"HostName":"zeta ","Online":true,"DNSName":"zeta.tail.ts.net."},
        "4":{"HostName":"beta","Online":true},
        "5":{"OS":"nameless"}}})");
    EXPECT_EQ(ok.state, "ok");
    EXPECT_EQ(ok.note, std::nullopt);
    ASSERT_EQ(ok.peers.size(), 4u);
    EXPECT_EQ(ok.peers[0], (TailscalePeer{"beta", std::nullopt, std::nullopt, std::nullopt, true}));
    EXPECT_EQ(ok.peers[1], (TailscalePeer{"box", "box.tail.ts.net", std::nullopt, std::nullopt, true}));
    EXPECT_EQ(ok.peers[2].name, "zeta");
    EXPECT_EQ(ok.peers[3], (TailscalePeer{"Alpha", std::nullopt, "100.1.1.1", "linux", false}));
}

class TailscaleRun : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        fs::create_symlink(fs::path(CORVEX_SOURCE_DIR) / "tests/fakes/tailscale", bin() / "tailscale");
        write_file_scenario("{}");
        m_env = std::make_unique<test::ScopedEnv>("TAILSCALE_FAKE_SCENARIO", (root() / "ts.json").string());
        m_log = std::make_unique<test::ScopedEnv>("TAILSCALE_FAKE_LOG", (root() / "ts.log").string());
        // A login shell's system profile sets PATH afresh; the person's own
        // profile puts the fake first again.
        test::write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"; export PATH\n");
    }
    void write_file_scenario(const std::string& json) { test::write_file(root() / "ts.json", json); }

private:
    std::unique_ptr<test::ScopedEnv> m_env, m_log;
};

TEST_F(TailscaleRun, TheProgramOnTheLoginPathAnswers) {
    write_file_scenario(R"({"stdout": "{\"Peer\":{\"a\":{\"HostName\":\"a\",\"Online\":true}}}"})");
    auto st = tailscale();
    EXPECT_EQ(st.state, "ok");
    ASSERT_EQ(st.peers.size(), 1u);
    EXPECT_EQ(test::read_file(root() / "ts.log"), "[\"status\", \"--json\"]\n");
    write_file_scenario(R"({"stdout": ""})");
    EXPECT_EQ(tailscale().state, "stopped");
    write_file_scenario(R"({"stdout": "<html>"})");
    EXPECT_EQ(tailscale().state, "error");
}

TEST_F(TailscaleRun, AHangIsKilledAtTheLimit) {
    write_file_scenario(R"({"hang": true})");
    const auto start = std::chrono::steady_clock::now();
    auto st = tailscale(3000ms);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(st.state, "error");
    EXPECT_EQ(st.note, "Tailscale did not answer.");
    EXPECT_GE(took, 3000ms);
    EXPECT_LT(took, 60s);  // the fake hangs for good: only a hang guard
}

}  // namespace
}  // namespace corvex::machines
