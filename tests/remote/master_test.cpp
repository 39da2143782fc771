#include "remote/master.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/unique_fd.hpp"
#include "remote/channel.hpp"
#include "remote/registry.hpp"
#include "remote/remote.hpp"
#include "remote/runner.hpp"
#include "support/eventually.hpp"
#include "support/sshd.hpp"

namespace corvex::remote {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stand-in for the hook receiver: answers every request 200 "ok" and
// keeps each request line.
class TestReceiver {
public:
    TestReceiver() {
        m_fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(m_fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        ::listen(m_fd.get(), 16);
        m_thread = std::thread([this] { serve(); });
    }
    ~TestReceiver() {
        m_stop = true;
        m_thread.join();
    }
    std::uint16_t port() const { return m_port; }
    std::vector<std::string> lines() {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    std::vector<std::string> heads() {
        std::lock_guard lock(m_mutex);
        return m_heads;
    }

private:
    void serve() {
        while (!m_stop) {
            pollfd p{m_fd.get(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            UniqueFd c(::accept4(m_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard lock(m_mutex);
                m_lines.push_back(head.substr(0, head.find("\r\n")));
                m_heads.push_back(head);
            }
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            ::send(c.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
        }
    }

    UniqueFd m_fd;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::vector<std::string> m_heads;
    std::thread m_thread;
};

const Creds kCreds{.remote_token = std::string(32, 'r'), .hook_token = std::string(32, 'h'),
                   .agent_token = std::string(32, 'a')};

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// The ssh processes among this process's descendants.
std::vector<pid_t> ssh_processes() {
    std::vector<pid_t> out;
    for (pid_t pid : test::descendants_of(::getpid())) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
        std::string comm;
        std::getline(in, comm);
        if (comm == "ssh") out.push_back(pid);
    }
    return out;
}

class SharedConnection : public test::SshdTest {
protected:
    void SetUp() override {
        SshdTest::SetUp();
        fs::create_directories(app_data());
        init(app_data());
    }
    void TearDown() override {
        disconnect_all();
        testing::set_master_clock({});
        testing::forget_data_dir();
        SshdTest::TearDown();
    }
    fs::path app_sock() const { return sshd->host_home() / ".local/share/cloud-remote/run/app.sock"; }
    // curl on the host through app.sock; answers its body and status.
    std::string host_curl(const std::string& target) {
        auto out = run(sshd->alias(),
                       "curl -s -o - -w ' %{http_code}' --unix-socket \"$HOME/.local/share/cloud-remote/run/app.sock\" "
                       "http://localhost" + target,
                       30s);
        EXPECT_TRUE(out) << out.error();
        return out ? out->out : std::string();
    }

    TestReceiver receiver;
};

TEST_F(SharedConnection, AMasterCarriesTheHostsRequestsWithTheTokenSwapped) {
    ASSERT_EQ(ensure_master(sshd->alias(), receiver.port(), kCreds), std::nullopt);
    EXPECT_EQ(test::mode_of(sshd->host_home() / ".local/share/cloud-remote/run"), 0700u);
    EXPECT_EQ(test::mode_of(control_path(sshd->alias()).parent_path()), 0700u);
    EXPECT_EQ(control_path(sshd->alias()).parent_path(), app_data() / "ssh");

    EXPECT_EQ(host_curl("/agent/" + kCreds.remote_token + "/x?y=1"), "ok 200");
    EXPECT_EQ(host_curl("/mcp/" + kCreds.remote_token), "ok 200");
    EXPECT_EQ(host_curl("/hook/" + kCreds.remote_token + "/"), "ok 200");
    // No other path reaches the receiver, not even one with a real token.
    EXPECT_EQ(host_curl("/agent/" + kCreds.agent_token), " 403");
    EXPECT_EQ(host_curl("/hook/" + kCreds.hook_token), " 403");
    EXPECT_EQ(host_curl("/cloud-ping"), " 403");
    EXPECT_EQ(receiver.lines(), (std::vector<std::string>{"GET /agent/" + kCreds.agent_token + "/x?y=1 HTTP/1.1",
                                                          "GET /mcp/" + kCreds.hook_token + " HTTP/1.1",
                                                          "GET /hook/" + kCreds.remote_token + "/ HTTP/1.1"}));
    for (const auto& head : receiver.heads()) {
        EXPECT_TRUE(head.contains("\r\nConnection: close\r\n")) << head;
        EXPECT_FALSE(head.contains("keep-alive")) << head;
    }
}

TEST_F(SharedConnection, PidCacheDisconnectAndExit) {
    auto now = std::chrono::steady_clock::now();
    testing::set_master_clock([&] { return now; });
    ASSERT_EQ(ensure_master(sshd->alias(), receiver.port(), kCreds), std::nullopt);
    auto pid = cached_master_pid(sshd->alias());
    ASSERT_TRUE(pid);
    EXPECT_TRUE(alive(static_cast<pid_t>(*pid)));
    EXPECT_EQ(ssh_processes(), std::vector<pid_t>{static_cast<pid_t>(*pid)}) << "the master is the app's child";
    EXPECT_EQ(master_alias(*pid), sshd->alias());
    EXPECT_EQ(master_alias(*pid + 100000), std::nullopt);

    // Within 5 s the cache answers, even for a master that is gone.
    ::kill(static_cast<pid_t>(*pid), SIGKILL);
    now += 4s;
    EXPECT_EQ(cached_master_pid(sshd->alias()), pid);
    now += 1s;
    EXPECT_EQ(cached_master_pid(sshd->alias()), std::nullopt);

    // A new master after the old one died; a disconnect ends it.
    ASSERT_EQ(ensure_master(sshd->alias(), receiver.port(), kCreds), std::nullopt);
    auto second = cached_master_pid(sshd->alias());
    ASSERT_TRUE(second);
    EXPECT_NE(second, pid);
    disconnect(sshd->alias());
    EXPECT_TRUE(ssh_processes().empty());
    EXPECT_EQ(cached_master_pid(sshd->alias()), std::nullopt);
    EXPECT_EQ(master_alias(*second), std::nullopt);

    // At exit every master this process started ends.
    ASSERT_EQ(ensure_master(sshd->alias(), receiver.port(), kCreds), std::nullopt);
    EXPECT_EQ(ssh_processes().size(), 1u);
    disconnect_all();
    EXPECT_TRUE(ssh_processes().empty());
}

TEST_F(SharedConnection, AStaleAppSockIsRemovedBeforeTheForward) {
    // The host's sshd leaves app.sock behind when a connection ends.
    fs::create_directories(app_sock().parent_path());
    {
        UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, app_sock().c_str());
        ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ASSERT_TRUE(fs::is_socket(app_sock()));
    ASSERT_EQ(ensure_master(sshd->alias(), receiver.port(), kCreds), std::nullopt);
    EXPECT_EQ(host_curl("/hook/" + kCreds.remote_token), "ok 200");

    // A dropped connection leaves the socket; the next master works all the same.
    sshd->drop_connections();
    EXPECT_TRUE(test::eventually([&] { return !cached_master_pid(sshd->alias()); }));
    ASSERT_TRUE(fs::is_socket(app_sock()));
    testing::set_master_clock([] { return std::chrono::steady_clock::now() + 3600s; });
    ASSERT_EQ(ensure_master(sshd->alias(), receiver.port(), kCreds), std::nullopt);
    EXPECT_EQ(host_curl("/hook/" + kCreds.remote_token), "ok 200");
}

TEST_F(SharedConnection, RefusalsAndUnreachableHosts) {
    EXPECT_EQ(ensure_master("-oProxyCommand=x", receiver.port(), kCreds), "invalid host");
    EXPECT_EQ(ensure_master(sshd->alias(), 0, kCreds),
              "Sessions on sshd-test need this computer's hook receiver, which is not running.");
    sshd->stop();
    auto down = ensure_master(sshd->alias(), receiver.port(), kCreds);
    ASSERT_TRUE(down);
    EXPECT_EQ(*down, "sshd-test cannot be reached (ssh: connect to host 127.0.0.1 port " +
                         std::to_string(sshd->port()) + ": Connection refused).");
    EXPECT_TRUE(ssh_processes().empty());
    disconnect("-x");  // nothing to do, nothing run
}

TEST(ChannelTargets, OnlyRemoteTokenPaths) {
    const std::string r = kCreds.remote_token;
    const std::pair<std::string, std::optional<std::string>> rows[] = {
        {"/hook/" + r, "/hook/" + r},
        {"/permit/" + r + "?x", "/permit/" + r + "?x"},
        {"/overlap/" + r + "/", "/overlap/" + r + "/"},
        {"/agent/" + r + "/s", "/agent/" + kCreds.agent_token + "/s"},
        {"/mcp/" + r, "/mcp/" + kCreds.hook_token},
        {"/hook/" + r + "x", std::nullopt},
        {"/hook/" + r.substr(1), std::nullopt},
        {"/hook/", std::nullopt},
        {"/agent/" + kCreds.agent_token, std::nullopt},
        {"/mcp/" + kCreds.hook_token, std::nullopt},
        {"/cloud-ping", std::nullopt},
        {"http://localhost/hook/" + r, std::nullopt},
    };
    for (const auto& [target, want] : rows) EXPECT_EQ(channel_target(target, kCreds), want) << target;
    EXPECT_EQ(channel_target("/hook/", Creds{}), std::nullopt) << "no remote token, no path";
}

TEST(ProxyGate, RefusesOnlyUnverifiedOnRefusingHosts) {
    EXPECT_EQ(proxy_gate(true, true, "why.", "b1"), std::nullopt);
    EXPECT_EQ(proxy_gate(false, false, "why.", "b1"), std::nullopt);
    EXPECT_EQ(proxy_gate(false, true, "The proxy is off.", "b1"),
              "Not started: The proxy is off. b1 is set to refuse sessions without a verified Corvex proxy (Settings "
              "\u203a Remote computers).");
}

}  // namespace
}  // namespace corvex::remote
