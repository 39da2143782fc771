/*
 * Checks how the local proxy's port is found and when a listener on it is believed to be the
 * companion. The parsing tests feed text to the status and health readers, and the
 * AccessProcFixture test runs the listener and program checks on a handmade /proc. The
 * AccessProxyLive tests then go through proxy_port and ensure_proxy_port with real sockets and
 * child processes. Those two keep state between calls, so the live fixture resets it around each
 * test and moves time by changing `now`.
 */
#include "access/proxy.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "access/commands.hpp"
#include "base/unique_fd.hpp"
#include "command/registry.hpp"
#include "platform/process.hpp"
#include "support/fake_corvex.hpp"
#include "support/fixtures.hpp"

namespace corvex::access {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(AccessProxy, StatusPorts) {
    // The number must be all that follows "Port:" apart from blanks, so "5555 (configured)" does
    // not count and the result falls back to 4444. A line whose number does not fit 16 bits is
    // passed over: 70000 is skipped and the next line gives 7000. The label is case-sensitive.
    const std::vector<std::pair<std::string, std::uint16_t>> cases = {
        {"Running\nPort: 5555\n", 5555},       {"Port: 5555 (configured)\n", 4444}, {"Port: +6000\r\n", 6000},
        {"Port: 70000\nPort: 7000\n", 7000},   {"  Port:   8080  ", 8080},          {"", 4444},
        {"port: 5555", 4444},                  {"Port: -1", 4444},
    };
    for (const auto& [out, port] : cases) EXPECT_EQ(port_from_status(out), port) << out;
}

TEST(AccessProxy, HealthFramings) {
    // Only status 200 counts, whatever its reason phrase says. An empty body after the blank line
    // is an answer, "", while a head with no blank line gives nothing. "2000" must not pass for
    // 200.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"HTTP/1.1 200 Fine by me\r\nA: b\r\n\r\n{\"x\":1}", "{\"x\":1}"},
        {"HTTP/1.0 200 OK\r\n\r\n", ""},
        {"HTTP/1.1 204 No Content\r\n\r\n{}", std::nullopt},
        {"HTTP/1.1 200 OK\r\nA: b\r\n{}", std::nullopt},
        {"HTTP/1.1  2000 OK\r\n\r\n{}", std::nullopt},
    };
    for (const auto& [answer, body] : cases) EXPECT_EQ(health_body(answer), body) << answer;
    // The pid must be a whole number that fits 32 unsigned bits; 4294967296 is 2^32, one too
    // large. A valid pid under another service name is ignored.
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> bodies = {
        {R"({"service": "cor-vex-proxy", "pid": 42})", 42u},
        {R"({"service": "cor-vex-proxy", "pid": -1})", std::nullopt},
        {R"({"service": "cor-vex-proxy", "pid": 4.5})", std::nullopt},
        {R"({"service": "cor-vex-proxy", "pid": 4294967296})", std::nullopt},
        {R"({"service": "cor-vex-proxy"})", std::nullopt},
        {R"({"service": "other", "pid": 42})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& [body, pid] : bodies) EXPECT_EQ(health_pid(body), pid) << body;
}

// A /proc of our own: tables, descriptors and programs as the kernel shows them.
class AccessProcFixture : public test::TempHomeTest {
protected:
    fs::path proc() const { return root() / "proc"; }
    void table(const std::string& name, const std::vector<std::string>& rows) {
        std::string text = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
        for (const auto& r : rows) text += r + "\n";
        test::write_file(proc() / "net" / name, text);
    }
    // Keeps the kernel's column order: the local address is the second field, the state the fourth
    // and the inode the tenth. Addresses and ports are in hexadecimal.
    static std::string row(const std::string& local, const std::string& state, const std::string& inode) {
        return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000  1000        0 " +
               inode + " 1 0000000000000000 100 0 0 10 0";
    }
    // Gives a pid its socket descriptors and its program. The socket links point at nothing on
    // disk, as in the real /proc, where the link text alone carries the inode. Numbering starts at
    // 3, after the standard streams.
    void process(int pid, const std::vector<std::string>& sockets, const fs::path& exe) {
        const fs::path dir = proc() / std::to_string(pid);
        fs::create_directories(dir / "fd");
        int n = 3;
        for (const auto& s : sockets) fs::create_symlink("socket:[" + s + "]", dir / "fd" / std::to_string(n++));
        fs::create_symlink(exe, dir / "exe");
    }
};

TEST_F(AccessProcFixture, ListenersAndTheirPrograms) {
    const fs::path companion = root() / "bin-real" / "cor-vex";
    test::write_file(companion, "");
    const fs::path other = root() / "bin-real" / "python3";
    test::write_file(other, "");
    // Port 4444 is 115C. One LISTEN row in tcp, a connected row (01) for
    // another inode, a tcp6 listener on 4445.
    table("tcp", {row("0100007F:115C", "0A", "555"), row("0100007F:115C", "01", "556")});
    // The address is ::1, written as four 32-bit words in little-endian order, and 115D is 4445.
    table("tcp6", {row("00000000000000000000000001000000:115D", "0A", "777")});
    // Two descriptors on one socket, as after a dup, must still list pid 100 once; otherwise it
    // would look like two listeners.
    process(100, {"555", "555"}, companion);
    // Runs the right program but holds only the connected socket, so it is no listener on 4444.
    process(101, {"556"}, companion);
    process(102, {"777"}, other);
    fs::create_directories(proc() / "self");  // not a pid
    EXPECT_EQ(listeners(4444, proc()), std::vector<pid_t>{100});
    EXPECT_EQ(listeners(4445, proc()), std::vector<pid_t>{102});
    EXPECT_TRUE(listeners(4446, proc()).empty());
    EXPECT_TRUE(proven(4444, 100, companion, proc()));
    EXPECT_FALSE(proven(4444, 101, companion, proc()));
    EXPECT_FALSE(proven(4445, 102, companion, proc()));  // the interpreter, not the companion
    // With no companion path to compare with, nothing is proven, even for a pid that passed above.
    EXPECT_FALSE(proven(4444, 100, std::nullopt, proc()));

    // A link on the PATH to the companion counts as the companion.
    const fs::path linked = root() / "bin-link" / "cor-vex";
    fs::create_directories(linked.parent_path());
    fs::create_symlink(companion, linked);
    EXPECT_TRUE(proven(4444, 100, linked, proc()));

    // Two processes on one listening socket: not proven.
    process(103, {"555"}, companion);
    EXPECT_EQ(listeners(4444, proc()).size(), 2u);
    // Pid 100 passed with the same arguments before 103 joined, so the second holder alone turns
    // the answer.
    EXPECT_FALSE(proven(4444, 100, companion, proc()));

    // A program that was deleted.
    process(104, {}, fs::path(companion.string() + " (deleted)"));
    // The kernel appends " (deleted)" to the link of a removed program. That path does not exist,
    // so no program is reported.
    EXPECT_EQ(program_of(104, proc()), std::nullopt);
    EXPECT_EQ(program_of(100, proc()), fs::canonical(companion));
}

// Asks the kernel for an unused loopback port by binding with port 0, which the zeroed address
// supplies. The socket is not kept, so a later listener can take the number. Returns 0 on failure,
// which SetUp checks for.
std::uint16_t free_port() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

// The whole proof against real listeners, with the fake companion's front on
// the PATH and the clock in the test's hand.
class AccessProxyLive : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        // The login shell's PATH leads with the fake programs.
        test::write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"; export PATH\n");
        corvex = std::make_unique<test::FakeCorvex>(bin(), root());
        corvex->use_front();
        // Chosen before the scenario, because the fake's status output has to name this port. In
        // the raw string `\n` stays two characters, which the JSON parser then turns into a line
        // break.
        port = free_port();
        ASSERT_NE(port, 0);
        corvex->scenario(Json::parse(R"({"cli": [{"args": ["proxy", "status"], "stdout": "Running\nPort: )" +
                                     std::to_string(port) + R"(\n"}]})"));
        // The cached port and the start delay outlive a test, so they are cleared before the first
        // call.
        testing::reset_proxy();
        // The lambda reads `now` at each call, so a test advances time by adding to the member. It
        // captures this fixture, so TearDown has to take it out again.
        testing::set_proxy_clock([this] { return now; });
    }
    void TearDown() override {
        servers.clear();
        testing::set_proxy_clock(nullptr);
        testing::reset_proxy();
        corvex.reset();
        TempHomeTest::TearDown();
    }
    // Starts a listener and waits until it answers.
    void serve(process::Command command) {
        command.out = process::Stdio::pipe();
        auto child = process::Child::start(std::move(command));
        ASSERT_TRUE(child) << child.error().message;
        char buf[16];
        // Blocks until the child prints something, which the servers do once they listen. A child
        // that exits first gives 0 and fails here. A failed ASSERT leaves only this helper, and
        // the test body runs on.
        ASSERT_GT(::read(child->stdout_fd().get(), buf, sizeof buf), 0);
        servers.push_back(std::move(*child));
    }
    int status_runs() const { return corvex->count({"proxy", "status"}); }

    std::unique_ptr<test::FakeCorvex> corvex;
    std::uint16_t port = 0;
    testing::Clock::time_point now = testing::Clock::now();
    std::vector<process::Child> servers;
};

TEST_F(AccessProxyLive, ProvenAndCachedFor20Seconds) {
    // The port comes from the status output even when nothing listens there, so a caller gets it
    // along with running = false.
    EXPECT_EQ(proxy_port(), (ProxyState{false, port}));
    EXPECT_EQ(status_runs(), 1);
    // One second past the 20 that an answer is kept, so the next call runs status again and sees
    // the new listener.
    now += 21s;
    serve(process::Command(corvex->program().string(), {"proxy", "serve", "--port=" + std::to_string(port)}));
    EXPECT_EQ(proxy_port(), (ProxyState{true, port}));
    EXPECT_EQ(status_runs(), 2);
    // The age counts from the second check, not from the first: 19 seconds later the answer still
    // stands and status is not run a third time.
    now += 19s;
    EXPECT_EQ(proxy_port(), (ProxyState{true, port}));
    EXPECT_EQ(status_runs(), 2);
}

TEST_F(AccessProxyLive, TwoListenersAreNoProof) {
    // SO_REUSEPORT works only if both sockets set it, hence --reuse here and the option on
    // `second` below. The test process then becomes the other listener on the port.
    serve(process::Command(corvex->program().string(),
                           {"proxy", "serve", "--port=" + std::to_string(port), "--reuse"}));
    UniqueFd second(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(second.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(second.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(second.get(), 1), 0);
    EXPECT_EQ(listeners(port).size(), 2u);
    EXPECT_FALSE(proxy_port().running);
}

TEST_F(AccessProxyLive, APythonListenerIsNotTheCompanion) {
    // Answers with the right service name and its own true pid, so the health check alone would
    // accept it; only the program behind the socket gives it away. It prints after the constructor
    // has bound and listened, which is what serve waits for.
    const std::string script =
        "import http.server, json, os, sys\n"
        "class H(http.server.BaseHTTPRequestHandler):\n"
        "    def do_GET(self):\n"
        "        body = json.dumps({'service': 'cor-vex-proxy', 'pid': os.getpid()}).encode()\n"
        "        self.send_response(200); self.end_headers(); self.wfile.write(body)\n"
        "    def log_message(self, *a): pass\n"
        "s = http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), H)\n"
        "print('listening', flush=True)\n"
        "s.serve_forever()\n";
    serve(process::Command("/usr/bin/python3", {"-c", script, std::to_string(port)}));
    // Shows that the health answer really arrives, so the refusal below cannot come from a dead
    // server.
    ASSERT_TRUE(get_health(port));
    EXPECT_EQ(listeners(port).size(), 1u);
    EXPECT_FALSE(proxy_port().running);
}

TEST_F(AccessProxyLive, ACopyOfTheCompanionElsewhereIsNotIt) {
    const fs::path copy = root() / "elsewhere" / "cor-vex";
    fs::create_directories(copy.parent_path());
    // Same bytes at another path: the program is judged by where it lies, not by what it contains.
    fs::copy_file(test::FakeCorvex::front(), copy);
    fs::permissions(copy, fs::perms::owner_all);
    serve(process::Command(copy.string(), {"proxy", "serve", "--port=" + std::to_string(port)}));
    EXPECT_FALSE(proxy_port().running);
}

TEST_F(AccessProxyLive, StartsTheProxyOnce) {
    // This mode lets the fake's start command succeed. The second call finds the proxy running and
    // starts nothing.
    test::ScopedEnv serve_mode("COR_VEX_FAKE_FRONT_PROXY", "serve");
    EXPECT_EQ(ensure_proxy_port(), (ProxyState{true, port}));
    const std::vector<std::string> start = {"proxy", "start", "--detach", "--port=" + std::to_string(port)};
    EXPECT_EQ(corvex->count(start), 1);
    EXPECT_EQ(ensure_proxy_port(), (ProxyState{true, port}));
    EXPECT_EQ(corvex->count(start), 1);
}

TEST_F(AccessProxyLive, AFailedStartWaitsAMinuteUnlessRetried) {
    // Without the serve mode the fake refuses the start (exit 2).
    const std::vector<std::string> start = {"proxy", "start", "--detach", "--port=" + std::to_string(port)};
    // The first failure still reports the port it tried. At 30 seconds the call returns port 0 and
    // starts nothing. The retry command ends the wait, so the second start comes at once, and 61
    // seconds after it the third.
    EXPECT_EQ(ensure_proxy_port(), (ProxyState{false, port}));
    EXPECT_EQ(corvex->count(start), 1);
    now += 30s;
    EXPECT_EQ(ensure_proxy_port(), (ProxyState{false, 0}));
    EXPECT_EQ(corvex->count(start), 1);
    command::Registry registry;
    register_commands(registry);
    command::Call call("corvex_proxy_retry", Json::object(), nullptr, nullptr);
    // Runs the command through the registry, by name and with empty arguments, so its registration
    // is covered too.
    ASSERT_TRUE((*registry.find("corvex_proxy_retry"))(call));
    EXPECT_EQ(ensure_proxy_port(), (ProxyState{false, port}));
    EXPECT_EQ(corvex->count(start), 2);
    now += 61s;
    EXPECT_EQ(ensure_proxy_port(), (ProxyState{false, port}));
    EXPECT_EQ(corvex->count(start), 3);
}

TEST_F(AccessProxyLive, NoCompanionOnThePath) {
    fs::remove(corvex->program());
    EXPECT_EQ(ensure_proxy_port(), (ProxyState{false, 4444}));
    // The first call falls back to 4444 and already counts as a failed start, so the second falls
    // within the wait and gets port 0.
    EXPECT_EQ(ensure_proxy_port(), (ProxyState{false, 0}));
    EXPECT_TRUE(corvex->runs().empty());
}

}  // namespace
}  // namespace corvex::access
