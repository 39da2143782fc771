// The stop on hosts over real ssh connections to the loopback sshd and the
// real host program: the walk's cap, skips and keys, and what hosts answer
// with and without the Landing state folder.
#include "team_stop/hosts.hpp"

#include <gtest/gtest.h>

#include "hostfs/link.hpp"
#include "remote/master.hpp"
#include "support/fixtures.hpp"
#include "support/sshd.hpp"

namespace corvex::team_stop {
namespace {

namespace fs = std::filesystem;

const Freeze kHostRecord{1, "2026-01-02T03:04:05Z", "local", "release day", "app"};

class TeamStopHosts : public test::SshdTest {
protected:
    void SetUp() override {
        SshdTest::SetUp();
        hostfs::testing::reset();
    }
    void TearDown() override {
        hostfs::testing::reset();
        SshdTest::TearDown();
    }
    // Aliases "h1".."h<n>" of the one loopback sshd, and "closed" on a port
    // nothing listens on.
    void aliases(int n) const {
        std::string config;
        for (int i = 1; i <= n; ++i) {
            config += "Host h" + std::to_string(i) + "\n  HostName 127.0.0.1\n  Port " + std::to_string(sshd->port()) +
                      "\n  User " + sshd->user() + "\n";
        }
        config += "Host closed\n  HostName 127.0.0.1\n  Port " + std::to_string(test::Sshd::free_port()) + "\n";
        test::write_file(home() / ".ssh/config", config);
    }
    fs::path host_state() const { return sshd->host_home() / ".local/state/corvex-host"; }
    fs::path host_freeze() const { return host_state() / "freeze.json"; }
};

TEST_F(TeamStopHosts, OnlyTheFirst32EntriesCountAndDuplicatesAreSkipped) {
    aliases(40);
    std::vector<std::string> hosts;
    for (int i = 1; i <= 30; ++i) hosts.push_back("h" + std::to_string(i));
    hosts.push_back("h1");  // the 31st: skipped, but counted
    hosts.push_back("-x");  // the 32nd
    for (int i = 31; i <= 40; ++i) hosts.push_back("h" + std::to_string(i));
    ASSERT_EQ(hosts.size(), 42u);

    // Without the Landing state folder a host has nothing to freeze.
    Json want = Json::object();
    for (int i = 1; i <= 30; ++i) want["h" + std::to_string(i)] = "none";
    want["-x"] = "invalid host";
    EXPECT_EQ(freeze_hosts(hosts, kHostRecord), want);
    EXPECT_FALSE(fs::exists(host_state()));

    for (int i = 1; i <= 30; ++i) want["h" + std::to_string(i)] = "thawed";
    EXPECT_EQ(thaw_hosts(hosts), want);
}

TEST_F(TeamStopHosts, ThisComputerIsSkippedAndEntriesAreKeyedAsSent) {
    aliases(1);
    fs::create_directories(host_state());
    const std::vector<std::string> hosts = {"", "   ", "local", " h1 ", "h1", "closed"};
    const Json answers = freeze_hosts(hosts, kHostRecord);
    ASSERT_EQ(answers.size(), 3u) << answers.dump();
    EXPECT_EQ(answers[" h1 "], "frozen");
    EXPECT_EQ(answers["h1"], "frozen");
    ASSERT_TRUE(answers["closed"].is_string());
    const std::string closed = answers["closed"].get<std::string>();
    EXPECT_NE(closed.find("offline"), std::string::npos) << closed;
    EXPECT_LE(closed.size(), 200u);
    // The host holds the record exactly as this computer wrote it.
    EXPECT_EQ(test::read_file(host_freeze()), written(kHostRecord).value());

    const Json lifted = thaw_hosts(hosts);
    EXPECT_EQ(lifted[" h1 "], "thawed");
    EXPECT_EQ(lifted["h1"], "thawed");
    EXPECT_NE(lifted["closed"], "thawed");
    EXPECT_FALSE(fs::exists(host_freeze()));
}

TEST_F(TeamStopHosts, AHostKeepsTheStopItHolds) {
    aliases(1);
    const std::string own = R"({"v":1,"since":"2025-12-01T00:00:00Z","source":"local","reason":"theirs","by":"app"})";
    test::write_file(host_freeze(), own);
    EXPECT_EQ(freeze_hosts({"h1"}, kHostRecord), Json({{"h1", "frozen"}}));
    EXPECT_EQ(test::read_file(host_freeze()), own);
    // A folder in the file's place cannot be lifted; the host says why.
    fs::remove(host_freeze());
    fs::create_directories(host_freeze());
    EXPECT_EQ(thaw_hosts({"h1"}), Json({{"h1", "a folder"}}));
}

}  // namespace
}  // namespace corvex::team_stop
