// HTTP/1.1 over the companion's socket: the request bytes, the three body
// framings and every failure, against a server of the test's own.
#include "companion/instance_http.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "support/fixtures.hpp"
#include "support/unix_server.hpp"

namespace corvex::instance {
namespace {

using namespace std::chrono_literals;
using test::UnixServer;
using SteadyClock = std::chrono::steady_clock;

TEST(RequestBytes, FixedHeadersFilteredExtrasAndTheBodyHeaders) {
    EXPECT_EQ(request_bytes_with("GET", "/v1/local/capabilities", {}, std::nullopt, "application/json"),
              "GET /v1/local/capabilities HTTP/1.1\r\nHost: localhost\r\nAccept: application/json\r\n"
              "User-Agent: corvex-cloud-desktop\r\nConnection: close\r\n\r\n");

    const Headers extra = {
        {"x-corvex-app-key", "k1"}, {"x-bad", "one\ntwo"}, {"x:colon", "v"}, {"", "v"},
        {"x-cr\r", "v"},            {"x-cr-value", "a\rb"}, {"x-last", "v 2"},
    };
    EXPECT_EQ(request_bytes_with("POST", "/v1/shutdown", extra, std::string(), "text/event-stream"),
              "POST /v1/shutdown HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n"
              "User-Agent: corvex-cloud-desktop\r\nConnection: close\r\nx-corvex-app-key: k1\r\n"
              "x-last: v 2\r\nContent-Type: application/json\r\nContent-Length: 0\r\n\r\n");

    EXPECT_TRUE(request_bytes_with("POST", "/t", {}, std::string("{\"a\":1}"), "application/json")
                    .ends_with("Content-Length: 7\r\n\r\n{\"a\":1}"));
}

class Http : public test::TempHomeTest {
protected:
    fs::path sock() const { return root() / "svc.sock"; }

    // One exchange with a server that answers `raw`.
    Exchange exchange_with(const std::string& raw, std::chrono::milliseconds limit = 5s) {
        UnixServer server(sock(), [&](const std::string&) {
            UnixServer::Reply r;
            r.bytes = raw;
            return r;
        });
        return http_with(sock(), "GET", "/x", std::nullopt, limit);
    }
};

TEST_F(Http, SendsTheRequestAndReadsEachFraming) {
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
    struct Case {
        std::string raw;
        std::uint16_t status;
        std::string body;
    };
    const Case cases[] = {
        {"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", 204, ""},
        {"HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 3\r\ncontent-length: 5\r\n\r\nhello", 200, "hello"},
        {"HTTP/1.1 +201 Created\r\nContent-Length: +2\r\n\r\nok", 201, "ok"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n1A;name=value\r\n" + alphabet + "\r\n0\r\n\r\n", 200,
         alphabet},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\n+3\r\nabc\r\n2 \r\nde\r\n0\r\n",
         200, "abcde"},
        {"HTTP/1.1 500 Oops\r\nContent-Length: x\r\n\r\nuntil close", 500, "until close"},
        {"HTTP/1.1 200 OK\r\nignored line\r\n\r\n0123456789", 200, "0123456789"},
    };
    for (const auto& c : cases) {
        auto got = exchange_with(c.raw);
        ASSERT_TRUE(got) << c.raw << " -> " << got.error().text;
        EXPECT_EQ(got->status, c.status) << c.raw;
        EXPECT_EQ(got->body, c.body) << c.raw;
    }

    UnixServer server(sock(), [](const std::string&) { return UnixServer::sized(200, "{}"); });
    ASSERT_TRUE(http_with(sock(), "POST", "/v1/tools/call?a=b", std::string("{\"n\":1}"), 5s, {{"x-k", "v"}}));
    auto req = server.requests().at(0);
    EXPECT_EQ(req,
              "POST /v1/tools/call?a=b HTTP/1.1\r\nHost: localhost\r\nAccept: application/json\r\n"
              "User-Agent: corvex-cloud-desktop\r\nConnection: close\r\nx-k: v\r\nContent-Type: application/json\r\n"
              "Content-Length: 7\r\n\r\n{\"n\":1}");
}

TEST_F(Http, EachFailureIsOneSentence) {
    const std::pair<std::string, std::string> cases[] = {
        {"HTTP/1.1 abc OK\r\n\r\n", "bad status line: HTTP/1.1 abc OK"},
        {"HTTP/1.1 70000 Big\r\n\r\n", "bad status line: HTTP/1.1 70000 Big"},
        {"garbage\r\n\r\n", "bad status line: garbage"},
        {"HTTP/1.1 200 OK\r\nX-A: b\r\n", "connection closed in headers"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\nabc\r\n", "bad chunk size"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n", "bad chunk size"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", "bad chunk size"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4000001\r\n", "answer too large"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\n", "answer too large"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", std::string(kEndOfStream)},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", std::string(kEndOfStream)},
        {"HTTP/1.1 200 OK\r\nX: " + std::string(kMaxHead, 'h') + "\r\n\r\n", "answer head too large"},
    };
    for (const auto& [raw, text] : cases) {
        auto got = exchange_with(raw);
        ASSERT_FALSE(got) << raw.substr(0, 80);
        EXPECT_EQ(got.error(), Fail::exchange(text)) << raw.substr(0, 80);
    }
}

TEST_F(Http, BodiesUpTo64MiBAreReadAndLargerOnesFail) {
    const std::string full(kMaxBody, 'b');
    auto sized = exchange_with("HTTP/1.1 200 OK\r\nContent-Length: 67108864\r\n\r\n" + full);
    ASSERT_TRUE(sized) << sized.error().text;
    EXPECT_EQ(sized->body.size(), kMaxBody);

    // A body that ends only when the service closes is never cut silently.
    auto closing = exchange_with("HTTP/1.1 200 OK\r\n\r\n" + full + "+");
    ASSERT_FALSE(closing);
    EXPECT_EQ(closing.error(), Fail::exchange("answer too large"));
    auto exact = exchange_with("HTTP/1.1 200 OK\r\n\r\n" + full);
    ASSERT_TRUE(exact) << exact.error().text;
    EXPECT_EQ(exact->body.size(), kMaxBody);
}

TEST_F(Http, ASilentServiceTimesOutAsAnExchangeAndAMissingOneIsAConnectFailure) {
    EXPECT_EQ(http_with(root() / "none.sock", "GET", "/health", std::nullopt, 1s), std::unexpected(Fail::connect()));

    UnixServer server(sock(), [](const std::string&) { return UnixServer::silence(); });
    const auto started = SteadyClock::now();
    auto got = http_with(sock(), "GET", "/health", std::nullopt, 500ms);
    const auto took = SteadyClock::now() - started;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), Fail::exchange(std::string(platform::kNoAnswerInTime)));
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 20s);  // the service stays silent for ever
}

TEST_F(Http, AnAnswerThatTricklesPastFourTimesTheLimitFails) {
    UnixServer server(sock(), [](const std::string&) {
        auto reply = UnixServer::sized(200, std::string(50, 't'));
        reply.gap = 100ms;
        return reply;
    });
    const auto started = SteadyClock::now();
    auto got = http_with(sock(), "GET", "/slow", std::nullopt, 300ms);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), Fail::exchange(std::string(kWholeAnswerLate)));
    EXPECT_LT(SteadyClock::now() - started, 20s);  // a hang guard
}

// A service listening as another user would be handed the app's keys: the
// connection counts as failed before anything is sent.
TEST_F(Http, ASocketOfAnotherUserIsAFailedConnection) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    ::chmod(root().c_str(), 0777);
    const fs::path path = sock();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) ::_exit(3);
        (void)::write(ready[1], "r", 1);
        for (;;) {
            int c = ::accept(fd, nullptr, nullptr);
            if (c < 0) ::_exit(4);
            const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
            (void)::write(c, answer, sizeof answer - 1);
            ::close(c);
        }
    }
    ::close(ready[1]);
    char r = 0;
    ASSERT_EQ(::read(ready[0], &r, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(http_with(path, "GET", "/health", std::nullopt, 1s), std::unexpected(Fail::connect()));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace corvex::instance
