// Clients that open connections and then send slowly, or not at all, must
// not take the places the app's own hook posts and agent calls need.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/wiring.hpp"
#include "hooks/receiver.hpp"
#include "support/event_host.hpp"
#include "support/fixtures.hpp"

namespace corvex::hooks::slow_clients_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAgentToken = "0123456789abcdef0123456789abcdef";

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// Sends `request` in pieces of `piece` bytes, each its own write; the
// answer's status, 0 when none came within 20 s.
int exchange(std::uint16_t port, const std::string& request, std::size_t piece = std::string::npos) {
    const int fd = connect_to(port);
    if (fd < 0) return 0;
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    int status = 0;
    bool sent = true;
    for (std::size_t at = 0; sent && at < request.size(); at += piece) {
        const std::string_view part = std::string_view(request).substr(at, piece);
        sent = ::send(fd, part.data(), part.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(part.size());
    }
    if (sent) {
        std::string answer;
        char buf[512];
        // Interim answers ("100 Continue") come before the final one.
        while (answer.find("\r\n\r\n") == std::string::npos || answer.starts_with("HTTP/1.1 100 ")) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            answer.append(buf, static_cast<std::size_t>(n));
            if (answer.starts_with("HTTP/1.1 100 ") && answer.find("\r\n\r\n") != std::string::npos)
                answer.erase(0, answer.find("\r\n\r\n") + 4);
        }
        if (answer.size() > 12 && answer.starts_with("HTTP/1.1 ")) status = std::atoi(answer.c_str() + 9);
    }
    ::close(fd);
    return status;
}

std::string post(const std::string& target, const std::string& body, const std::string& more_headers = {}) {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + more_headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A crowd of connections of three kinds, each opened again as soon as the
// receiver closes or answers it, until the crowd is dropped: heads sent a
// byte at a time, connections that sent one byte and then nothing, and
// bodies sent a byte at a time after a whole head on the right token (half of
// them a hook post's, half an agent call's).
class Crowd {
public:
    enum class Kind { SlowHead, OneByte, SlowBody };

    Crowd(std::uint16_t port, std::string hook, std::string agent, int each)
        : m_port(port), m_hook(std::move(hook)), m_agent(std::move(agent)) {
        if (::pipe2(m_stop, O_CLOEXEC) != 0) return;
        for (Kind kind : {Kind::SlowHead, Kind::OneByte, Kind::SlowBody})
            for (int i = 0; i < each; ++i) m_members.push_back({-1, kind, i % 2 == 0 ? &m_hook : &m_agent});
        for (auto& m : m_members) m.fd = open(m);
        m_thread = std::thread([this] { run(); });
    }
    ~Crowd() {
        (void)!::write(m_stop[1], "x", 1);
        if (m_thread.joinable()) m_thread.join();
        for (const auto& m : m_members)
            if (m.fd >= 0) ::close(m.fd);
        ::close(m_stop[0]);
        ::close(m_stop[1]);
    }
    std::size_t size() const { return m_members.size(); }
    int opened_again() const { return m_reopened.load(); }
    // Waits until the slow members have each sent one byte more than when
    // called: what is sent after it is sent in the middle of the dribble.
    void wait_for_a_round() {
        std::unique_lock lock(m_mutex);
        const long seen = m_rounds;
        m_cv.wait(lock, [&] { return m_rounds > seen; });
    }

private:
    struct Member {
        int fd;
        Kind kind;
        const std::string* target;
    };

    int open(const Member& m) const {
        const int fd = connect_to(m_port);
        if (fd < 0) return fd;
        std::string first;
        switch (m.kind) {
        case Kind::SlowHead: first = "POST /hook/"; break;
        case Kind::OneByte: first = "P"; break;
        case Kind::SlowBody:
            first = "POST " + *m.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\n{";
            break;
        }
        (void)::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
        return fd;
    }

    // Every 100 ms each slow member sends one byte more, however busy the
    // connections are; a member the receiver closed or answered is opened
    // again at once.
    void run() {
        auto next = std::chrono::steady_clock::now();
        for (;;) {
            std::vector<pollfd> fds{{m_stop[0], POLLIN, 0}};
            for (const auto& m : m_members) fds.push_back({m.fd, POLLIN, 0});
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
            if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(0, wait.count()))) < 0) continue;
            if (fds[0].revents != 0) return;
            for (std::size_t i = 1; i < fds.size(); ++i) {
                Member& m = m_members[i - 1];
                if (fds[i].revents == 0 && m.fd >= 0) continue;
                if (m.fd >= 0) ::close(m.fd);
                m.fd = open(m);
                ++m_reopened;
            }
            if (std::chrono::steady_clock::now() < next) continue;
            for (const auto& m : m_members)
                if (m.kind != Kind::OneByte && m.fd >= 0) (void)::send(m.fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            next += 100ms;
            std::lock_guard lock(m_mutex);
            ++m_rounds;
            m_cv.notify_all();
        }
    }

    std::uint16_t m_port;
    std::string m_hook;
    std::string m_agent;
    int m_stop[2] = {-1, -1};
    std::vector<Member> m_members;
    std::atomic<int> m_reopened{0};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    long m_rounds = 0;
    std::thread m_thread;
};

class SlowClients : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        // The agent route answers at once, as a quick tool call would.
        Links links = app::hook_links();
        links.queen_serve = [](command::Host*, http::RequestPtr r, bool agent_path) {
            std::thread([r, agent_path] {
                r->answer(agent_path ? 200 : 404, R"({"jsonrpc":"2.0","id":1,"result":{}})", "application/json");
            }).detach();
        };
        auto started = start(&host, kAgentToken, std::move(links), 0);
        ASSERT_TRUE(started) << started.error().message;
        hook = "/hook/" + started->hook_token;
        port = started->port;
    }
    void TearDown() override {
        app::wire();
        TempHomeTest::TearDown();
    }

    test::EventHost host;
    std::string hook;
    std::uint16_t port = 0;
};

// 80 heads sent a byte at a time, 80 connections that sent one byte and 80
// bodies sent a byte at a time, each opened again whenever the receiver
// closes it, while 60 hook posts and 60 agent calls are made, each pair
// after another byte of the dribble: every post and every call is answered.
TEST_F(SlowClients, DoNotCrowdOutHookPostsOrAgentCalls) {
    Crowd crowd(port, hook, std::string("/agent/") + kAgentToken, 80);
    ASSERT_EQ(crowd.size(), 240u);
    const std::string call = post(std::string("/agent/") + kAgentToken, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    const std::string stop = post(hook, R"({"hook_event_name":"Stop"})", "X-WS-Session: s1\r\n");
    int posts = 0;
    int calls = 0;
    for (int i = 0; i < 60; ++i) {
        crowd.wait_for_a_round();
        posts += exchange(port, stop) == 204;
        calls += exchange(port, call) == 200;
    }
    EXPECT_EQ(posts, 60) << crowd.opened_again() << " crowd connections were opened again";
    EXPECT_EQ(calls, 60);
}

// A client that keeps sending a byte now and then is held to the head's and
// the body's time all the same: it is answered 408, not read for as long as
// it keeps sending.
TEST(SlowClientTimes, ADribbleIsAnsweredWhenItsTimeIsUp) {
    test::EventHost host;
    auto started = start(&host, kAgentToken, app::hook_links(), 0, {.head_time = 300ms, .body_time = 300ms});
    ASSERT_TRUE(started) << started.error().message;
    const std::string hook = "/hook/" + started->hook_token;
    for (const std::string& first : {std::string("POST /hook/"),
                                     "POST " + hook + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n{"}) {
        SCOPED_TRACE(first);
        const int fd = connect_to(started->port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
        std::string answer;
        // One byte each 50 ms until the receiver answers (or 20 s pass).
        for (int tick = 0; tick < 400 && answer.find("\r\n\r\n") == std::string::npos; ++tick) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                char buf[256];
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                answer.append(buf, static_cast<std::size_t>(n));
            } else {
                (void)::send(fd, "a", 1, MSG_NOSIGNAL);
            }
        }
        ::close(fd);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 ")) << answer;
    }
}

// A request read in pieces as small as one byte is read as when it comes
// whole, in each framing; a malformed one sent so is refused all the same.
TEST_F(SlowClients, RequestsSentAByteAtATimeAreReadWhole) {
    const std::string body = R"({"hook_event_name":"Stop"})";
    const std::string head = "POST " + hook + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    struct Case {
        const char* what;
        std::string bytes;
        int status;
    };
    const std::vector<Case> cases{
        {"by length", post(hook, body), 204},
        {"by length, asking to be told to send", post(hook, body, "Expect: 100-continue\r\n"), 204},
        {"in chunks with a trailer",
         head + "Transfer-Encoding: chunked\r\n\r\n5;x=1\r\n" + body.substr(0, 5) + "\r\n15\r\n" + body.substr(5) +
             "\r\n0\r\nX-T: t\r\n\r\n",
         204},
        {"a chunk without its line end", head + "Transfer-Encoding: chunked\r\n\r\n1a\r\n" + body + "XX0\r\n\r\n", 400},
        {"a bad chunk size", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        {"no Host", "POST " + hook + " HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 403},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::string::npos}) {
            SCOPED_TRACE(std::string(c.what) + " in pieces of " + std::to_string(piece));
            EXPECT_EQ(exchange(port, c.bytes, piece), c.status);
        }
    }
}

}  // namespace
}  // namespace corvex::hooks::slow_clients_test
