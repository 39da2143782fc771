// The test server itself: what it leaves once it is gone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/unique_fd.hpp"
#include "support/eventually.hpp"
#include "support/fixtures.hpp"
#include "support/leftovers.hpp"
#include "support/sshd.hpp"

namespace corvex::test {
namespace {

using namespace std::chrono_literals;

class SshdFixtureTest : public TempHomeTest {};

// Opens and closes connections to `port` until `stop` is set (or a bound is
// reached); each one makes the server fork a process of its own.
void knock(std::uint16_t port, const std::atomic<bool>& stop, std::atomic<int>& knocks) {
    for (int i = 0; i < 2000 && !stop; ++i) {
        UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) ++knocks;
    }
}

// A client still connecting while the server goes (a test's code torn down
// after its server) must not leave a process of the server's behind: the
// process forked for a connection leaves the listener's group before it
// re-executes, and one that outlives the server reads its keys from the
// folder being removed and writes its log back into it.
TEST_F(SshdFixtureTest, ServerGoneWhileClientsConnectLeavesNoProcessNorFolder) {
    for (int round = 0; round < 10; ++round) {
        auto sshd = std::make_unique<Sshd>();
        const fs::path dir = sshd->client_key().parent_path();
        std::atomic<bool> stop{false};
        std::atomic<int> knocks{0};
        std::thread knocker(knock, sshd->port(), std::cref(stop), std::ref(knocks));
        EXPECT_TRUE(eventually([&] { return knocks >= 20; }));
        sshd.reset();
        stop = true;
        knocker.join();

        // The server's processes carry its folder on PATH (the ssh wrapper).
        const auto left = processes_of(dir.string());
        std::string names;
        for (const auto& p : left) names += "\n  " + std::to_string(p.pid) + ": " + p.command;
        EXPECT_TRUE(left.empty()) << "round " << round << ": server processes left running:" << names;
        end_all_of(dir.string());
        std::string files;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            files += "\n  " + it->path().string() + ": " + read_file(it->path());
        EXPECT_FALSE(fs::exists(dir)) << "round " << round << ": the server's folder is left, with" << files;
        fs::remove_all(dir, ec);
        if (HasFailure()) break;
    }
}

}  // namespace
}  // namespace corvex::test
