// The host file service end to end: the real host program over a real ssh
// connection to the loopback sshd, as the host user (its own HOME).
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hostfs/link.hpp"
#include "remote/master.hpp"
#include "support/eventually.hpp"
#include "support/fixtures.hpp"
#include "support/sshd.hpp"

namespace corvex::hostfs {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The tests below assert exact start counts, so the link state is reset on both sides of each one;
// a link left by an earlier test would otherwise shift the count. The server is up before the
// first reset and is taken down after the last.
class HostLinkSshTest : public test::SshdTest {
protected:
    void SetUp() override {
        SshdTest::SetUp();
        testing::reset();
    }
    void TearDown() override {
        testing::reset();
        SshdTest::TearDown();
    }
};

TEST_F(HostLinkSshTest, HelloHomeReadsAndWritesOverSsh) {
    const std::string alias = sshd->alias();
    test::write_file(sshd->host_home() / "src/p/f.txt", "from the host");
    auto read = call(alias, Json{{"op", "read"}, {"path", "~/src/p/f.txt"}}, {}, false);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->body, "from the host");
    // The host reports its home with symlinks resolved, so the expected path goes through
    // canonical too; a temporary folder reached by a symlink would differ otherwise.
    EXPECT_EQ(hostfs::home(alias), std::filesystem::canonical(sshd->host_home()).string());
    auto wrote = call(alias, Json{{"op", "write"}, {"path", "~/src/p/new.txt"}, {"mkdirs", true}}, "sent", false);
    ASSERT_TRUE(wrote) << wrote.error();
    EXPECT_EQ(test::read_file(sshd->host_home() / "src/p/new.txt"), "sent");
    EXPECT_EQ(call(alias, Json{{"op", "read"}, {"path", "~/.ssh/authorized_keys"}}, {}, false).error(),
              "outside the jail: " + std::filesystem::canonical(sshd->host_home()).string() + "/.ssh/authorized_keys");
    // Programs on the host user's PATH (~/.local/bin leads it): the shared
    // companion fake answers an offered argv.
    fs::create_directories(sshd->host_bin());
    fs::create_symlink(fs::path(CORVEX_SOURCE_DIR) / "tests/fakes/cor-vex", sshd->host_bin() / "cor-vex");
    auto ran = call(alias, Json{{"op", "exec"}, {"cwd", "~/src/p"}, {"argv", {"cor-vex", "client", "--help"}}}, {},
                    false);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->head["code"], 0);
    const Link shown = link(alias);
    EXPECT_TRUE(shown.up);
    EXPECT_TRUE(shown.rtt_ms.has_value());
    // Four requests, a read, a write, a refused read and an exec, shared one start of the link.
    EXPECT_EQ(testing::starts(), 1);
    // Disconnecting the host closes its file-service link too.
    remote::disconnect(alias);
    EXPECT_FALSE(link(alias).up);
    // No explicit reconnect is needed: the next call brings the link up by itself, which makes the
    // second start.
    ASSERT_TRUE(call(alias, Json{{"op", "hello"}}, {}, false));
    EXPECT_EQ(testing::starts(), 2);
}

TEST_F(HostLinkSshTest, AKilledConnectionIsOfflineThenANewOneStarts) {
    const std::string alias = sshd->alias();
    const Json stat{{"op", "stat"}, {"paths", {"~/src"}}};
    ASSERT_TRUE(call(alias, stat, {}, true));
    sshd->drop_connections();
    // The drop is noticed asynchronously, so the link's state is polled rather than read once.
    EXPECT_TRUE(test::eventually([&] { return !link(alias).up; }));
    EXPECT_TRUE(link(alias).reconnecting);
    auto again = call(alias, stat, {}, false);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(testing::starts(), 2);
    EXPECT_EQ(again->head["id"], 3);

    sshd->stop();
    // Closing the link makes the next call connect afresh, and with sshd stopped that attempt must
    // come back as an offline error.
    close(alias);
    auto offline = call(alias, Json{{"op", "stat"}, {"paths", {"~/src/x"}}}, {}, false);
    ASSERT_FALSE(offline);
    EXPECT_TRUE(is_offline(offline.error())) << offline.error();
    // This same stat was answered earlier, so with true as the last argument it succeeds though no
    // server runs. The offline call above passes false and a new path.
    auto memo = call(alias, stat, {}, true);
    EXPECT_TRUE(memo) << memo.error();
}

}  // namespace
}  // namespace corvex::hostfs
