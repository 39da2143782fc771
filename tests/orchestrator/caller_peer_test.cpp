// The connection's process, found from the kernel's tables with real
// clients: a python3 client under a bash root, holders inside and outside
// that tree, a client that has gone, and a client of another user.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "orchestrator/caller.hpp"
#include "remote/channel.hpp"

namespace corvex::caller {
namespace {

// A listener on 127.0.0.1 and the accepted end of one connection.
struct Server {
    UniqueFd listener;
    std::uint16_t port = 0;

    Server() {
        listener = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listener.get(), 4), 0);
        EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
        port = ntohs(a.sin_port);
    }
    // Accepts one connection and waits for its first byte (the client's "ready").
    std::pair<UniqueFd, Ends> accept_ready() {
        UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        char byte = 0;
        EXPECT_EQ(::recv(conn.get(), &byte, 1, 0), 1);
        const Ends ends = ends_of(conn.get());
        return {std::move(conn), ends};
    }
};

// A client socket bound to `address` and `port` (0: any), connected to the server.
UniqueFd connect_from(const char* address, std::uint16_t port, std::uint16_t server) {
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &me.sin_addr);
    EXPECT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&me), sizeof me), 0) << address << ":" << port;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(s.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    EXPECT_EQ(::send(s.get(), "r", 1, MSG_NOSIGNAL), 1);
    return s;
}

// bash (the root) running python3, which connects, says "r" and holds the
// connection until the server closes it. `mode`: "" a plain client, "fork"
// a forked child shares the socket, "orphan" a double-forked holder leaves
// the tree, "gone" the client closes and exits at once.
pid_t start_client(std::uint16_t port, const std::string& mode) {
    const std::string script =
        "import os, socket, sys\n"
        "s = socket.create_connection(('127.0.0.1', " + std::to_string(port) + "))\n"
        "mode = '" + mode + "'\n"
        "if mode == 'gone':\n"
        "    s.sendall(b'r'); s.close(); sys.exit(0)\n"
        "if mode == 'fork' and os.fork() == 0:\n"
        "    s.recv(1); os._exit(0)\n"
        "if mode == 'orphan':\n"
        "    r, w = os.pipe()\n"
        "    if os.fork() == 0:\n"
        "        if os.fork() != 0: os._exit(0)\n"
        "        os.close(r); os.close(w); s.recv(1); os._exit(0)\n"
        "    os.wait()\n"
        "s.sendall(b'r')\n"
        "s.recv(1)\n";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/bash", "bash", "-c", "/usr/bin/python3 -c \"$0\"; exit $?", script.c_str(), nullptr);
        ::_exit(127);
    }
    return pid;
}

int reap(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

TEST(CallerPeer, AClientUnderTheSessionsRootIsFound) {
    Server server;
    const pid_t bash = start_client(server.port, "");
    auto [conn, ports] = server.accept_ready();
    auto found = peer(ports, static_cast<Pid>(bash));
    ASSERT_TRUE(found);
    EXPECT_NE(*found, static_cast<Pid>(bash));  // the python3 child, not the shell
    EXPECT_TRUE(descends_in(*found, static_cast<Pid>(bash)));
    // A single holder is reported whatever the root: whether it is the
    // session's is identification's check.
    EXPECT_EQ(peer(ports, std::nullopt), found);
    EXPECT_FALSE(descends_in(static_cast<Pid>(::getpid()), static_cast<Pid>(bash)));
    conn.reset();
    EXPECT_EQ(reap(bash), 0);
}

TEST(CallerPeer, SeveralHoldersCountOnlyWhenAllDescendFromTheRoot) {
    Server server;
    {
        const pid_t bash = start_client(server.port, "fork");
        auto [conn, ports] = server.accept_ready();
        auto found = peer(ports, static_cast<Pid>(bash));
        ASSERT_TRUE(found);
        EXPECT_TRUE(descends_in(*found, static_cast<Pid>(bash)));
        EXPECT_FALSE(peer(ports, std::nullopt));  // several holders and no root: nobody
        conn.reset();
        EXPECT_EQ(reap(bash), 0);
    }
    {
        const pid_t bash = start_client(server.port, "orphan");
        auto [conn, ports] = server.accept_ready();
        EXPECT_FALSE(peer(ports, static_cast<Pid>(bash)));  // one holder left the tree
        conn.reset();
        EXPECT_EQ(reap(bash), 0);
    }
}

TEST(CallerPeer, AClientThatHasGoneHasNoProcess) {
    Server server;
    const pid_t bash = start_client(server.port, "gone");
    auto [conn, ports] = server.accept_ready();
    EXPECT_EQ(reap(bash), 0);
    EXPECT_FALSE(peer(ports, static_cast<Pid>(bash)));
}

// Linux routes all of 127.0.0.0/8 here: a socket bound to 127.0.0.2 with the
// port of the session's client (connected from 127.0.0.1) is another
// connection. Its lookup never names the session's client, and a peer that
// is not 127.0.0.1 has no process at all.
TEST(CallerPeer, AClientOnAnotherLoopbackAddressWithTheSamePortIsNotTheSessionsClient) {
    Server server;
    const pid_t bash = start_client(server.port, "");
    auto [conn, ports] = server.accept_ready();
    ASSERT_EQ(ports.remote.addr, htonl(INADDR_LOOPBACK));
    const auto session = peer(ports, static_cast<Pid>(bash));
    ASSERT_TRUE(session);
    {
        UniqueFd other = connect_from("127.0.0.2", ports.remote.port, server.port);
        auto [other_conn, other_ports] = server.accept_ready();
        ASSERT_EQ(other_ports.remote.port, ports.remote.port);
        EXPECT_EQ(peer(other_ports, static_cast<Pid>(bash)), std::nullopt);
        EXPECT_EQ(peer(other_ports, std::nullopt), std::nullopt);
        // The same lookup through the table alone (as without netlink) finds nobody either.
        EXPECT_EQ(peer(other_ports, static_cast<Pid>(bash), "/proc/"), std::nullopt);
    }
    {
        // Even the test's own client, when it comes from 127.0.0.2, is not looked up.
        UniqueFd other = connect_from("127.0.0.2", 0, server.port);
        auto [other_conn, other_ports] = server.accept_ready();
        EXPECT_EQ(peer(other_ports, std::nullopt), std::nullopt);
    }
    // The session's own connection is still its client's, with the table too.
    EXPECT_EQ(peer(ports, static_cast<Pid>(bash)), session);
    EXPECT_EQ(peer(ports, static_cast<Pid>(bash), "/proc/"), session);
    // Ends that do not describe the accepted socket (another inode) name nobody.
    Ends wrong = ports;
    wrong.inode += 1;
    EXPECT_EQ(peer(wrong, static_cast<Pid>(bash)), std::nullopt);
    conn.reset();
    EXPECT_EQ(reap(bash), 0);
}

TEST(CallerPeer, AnotherUsersClientIsNotOurs) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a client of another user needs root to change its uid";
    Server server;
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(server.port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(4);
        char byte = 'r';
        if (::send(s, &byte, 1, 0) != 1) ::_exit(5);
        (void)::recv(s, &byte, 1, 0);
        ::_exit(0);
    }
    auto [conn, ports] = server.accept_ready();
    EXPECT_FALSE(peer(ports, static_cast<Pid>(child)));
    conn.reset();
    int status = reap(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace corvex::caller

namespace corvex::caller {
namespace {

class NoRoots final : public World {
public:
    std::optional<Pid> local_root(const std::string&) override { return std::nullopt; }
    bool descends(Pid, Pid) override { return false; }
    std::optional<std::string> master_alias(Pid) override { return std::nullopt; }
    std::expected<std::pair<Pid, Pid>, std::string> host_check(const std::string&, const std::string&,
                                                               const std::string&) override {
        return std::unexpected(std::string("no"));
    }
};

TEST(CallerPeer, ARelayedRequestNamesTheChannelsClientNotTheRelay) {
    Server server;
    const auto dir = std::filesystem::temp_directory_path() / ("corvex-chan-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "c.sock";
    ASSERT_FALSE(remote::channel_listen(path, server.port, remote::Creds{"rt", "ht", "at"}));
    const pid_t child = ::fork();
    if (child == 0) {
        int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, path.c_str());
        if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(4);
        const char head[] = "POST /mcp/rt HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\n\r\nr";
        if (::send(s, head, sizeof head - 1, 0) != static_cast<ssize_t>(sizeof head - 1)) ::_exit(5);
        char byte;
        while (::recv(s, &byte, 1, 0) > 0) {
        }
        ::_exit(0);
    }
    // The relay forwards the head and the body's one byte; read through it.
    UniqueFd conn(::accept4(server.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::string got;
    char buf[512];
    while (!got.ends_with("\r\n\r\nr")) {
        ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(got.starts_with("POST /mcp/ht HTTP/1.1\r\n"));
    const Ends ports = ends_of(conn.get());
    NoRoots world;
    EXPECT_EQ(connection_pid(ports, "", world), std::optional<Pid>(static_cast<Pid>(child)));
    // The loopback connection itself is held by the relay, this process.
    EXPECT_EQ(peer(ports, std::nullopt), std::optional<Pid>(static_cast<Pid>(::getpid())));
    // A connection from 127.0.0.2 with the relay's port is not the relayed one:
    // it never names the host's connection.
    {
        UniqueFd other = connect_from("127.0.0.2", ports.remote.port, server.port);
        UniqueFd other_conn(::accept4(server.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        char byte;
        ASSERT_EQ(::recv(other_conn.get(), &byte, 1, 0), 1);
        const Ends other_ports = ends_of(other_conn.get());
        ASSERT_EQ(other_ports.remote.port, ports.remote.port);
        EXPECT_EQ(connection_pid(other_ports, "", world), std::nullopt);
    }
    conn.reset();
    EXPECT_EQ(reap(child), 0);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvex::caller
