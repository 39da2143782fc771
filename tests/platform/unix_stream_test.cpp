/*
 * Exercises the client side of a local stream socket against a listener run by the test itself,
 * and the rule that derives pipe names from a user and a folder. The test usually plays both sides
 * in one thread: it listens, connects, and only then accepts, which works because the kernel
 * completes a connection as soon as it is queued. Timing tests use a tight lower bound for the
 * promised wait and a loose upper bound against hangs. Pipe names are compared with hashes from
 * the external b3sum program.
 */
#include "platform/unix_stream.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <cstring>

#include "platform/off_main.hpp"
#include "support/fixtures.hpp"

namespace corvex {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A listening socket at `path`; connections are accepted by the test itself.
UniqueFd listen_at(const fs::path& path, int backlog = 8) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_TRUE(fd.valid());
    sockaddr_un addr{};
    // addr starts zeroed and one byte less than its size is copied, so sun_path stays
    // zero-terminated.
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // bind creates the socket file that clients connect to; the listener has to stay open for as
    // long as the test wants connections queued.
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd.get(), backlog), 0);
    return fd;
}

// Blocks until a connection is queued. A failed accept4 gives -1, which the caller sees as a
// descriptor that is not valid.
UniqueFd accept_one(const UniqueFd& listener) {
    return UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

// b3sum of a text, as 64 hexadecimal digits: an independent reference.
std::string b3sum_of(const test::TempDir& dir, const std::string& text) {
    auto file = dir / "name-input";
    test::write_file(file, text);
    // Needs b3sum on the PATH. If it fails, the expectation below records that and an empty string
    // is returned, on which the callers' substr(0, 16) still works.
    auto r = off_main::output_within(process::Command("b3sum", {"--no-names", file.string()}), 30s);
    EXPECT_TRUE(r && r->status.success());
    // The digest is 32 bytes, hence 64 digits; cutting there drops the line break printed after
    // it.
    return r ? r->out.substr(0, 64) : std::string();
}

TEST(UnixStream, ExchangesBytesWithTheService) {
    test::TempDir dir;
    auto sock = dir / "svc.sock";
    auto listener = listen_at(sock);
    // Returns before anyone has accepted, since the listener's queue has room.
    auto stream = platform::UnixStream::connect(sock);
    ASSERT_TRUE(stream) << stream.error().text;
    auto peer = accept_one(listener);
    ASSERT_TRUE(peer.valid());

    auto wrote = stream->write("GET / HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(wrote);
    // 14 characters of request line plus two CR LF pairs make 18.
    EXPECT_EQ(*wrote, 18u);
    char buf[64] = {};
    ASSERT_EQ(::read(peer.get(), buf, sizeof buf), 18);
    EXPECT_EQ(std::string(buf, 18), "GET / HTTP/1.1\r\n\r\n");

    ASSERT_EQ(::write(peer.get(), "HTTP/1.1 200 OK", 15), 15);
    stream->set_read_timeout(2s);
    char in[64];
    auto got = stream->read(in);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(std::string(in, *got), "HTTP/1.1 200 OK");
}

TEST(UnixStream, AFileIsNotAService) {
    test::TempDir dir;
    test::write_file(dir / "settings.json", "{}");
    auto stream = platform::UnixStream::connect(dir / "settings.json");
    ASSERT_FALSE(stream);
    // The path exists but is no socket, which is reported as its own kind and not as an operating
    // system error.
    EXPECT_EQ(stream.error().kind, platform::IoKind::Unsupported);
    EXPECT_EQ(stream.error().text, "not a named pipe");
}

TEST(UnixStream, MissingSocketFailsAtOnce) {
    test::TempDir dir;
    auto start = Clock::now();
    auto stream = platform::UnixStream::connect(dir / "nobody.sock");
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().kind, platform::IoKind::Os);
    EXPECT_EQ(stream.error().os_error, ENOENT);
    // Only a full queue is retried, so ENOENT came from the first try; the
    // bound only catches a hang.
    EXPECT_LT(Clock::now() - start, 10s);
}

TEST(UnixStream, TimedReadWithoutAnswerTimesOutAndStaysUsable) {
    test::TempDir dir;
    auto sock = dir / "svc.sock";
    auto listener = listen_at(sock);
    auto stream = platform::UnixStream::connect(sock);
    ASSERT_TRUE(stream);
    auto peer = accept_one(listener);
    stream->set_read_timeout(1s);

    char buf[16];
    auto start = Clock::now();
    auto got = stream->read(buf);
    auto waited = Clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, platform::IoKind::TimedOut);
    EXPECT_EQ(got.error().text, "the Corvex service did not answer in time");
    // 10 ms less than the limit, as slack for clock rounding.
    EXPECT_GE(waited, 990ms);
    EXPECT_LT(waited, 10s);  // only catches a hang

    // The timeout must not have closed or spoiled the stream: bytes that arrive later are
    // delivered by the next read.
    ASSERT_EQ(::write(peer.get(), "late", 4), 4);
    got = stream->read(buf);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(buf, *got), "late");
}

TEST(UnixStream, ClosedServiceReadsAsEndOfStream) {
    test::TempDir dir;
    auto sock = dir / "svc.sock";
    auto listener = listen_at(sock);
    auto stream = platform::UnixStream::connect(sock);
    ASSERT_TRUE(stream);
    // Accepts and closes at once, so the client is connected to a peer that is already gone.
    accept_one(listener).reset();
    char buf[16];
    // End of stream has to come back as a successful read of 0 bytes both with a time limit and
    // without one.
    for (auto limit : {std::optional<std::chrono::milliseconds>(1s), std::optional<std::chrono::milliseconds>()}) {
        stream->set_read_timeout(limit);
        auto got = stream->read(buf);
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(*got, 0u);
    }
    // Writing to the gone service is an error, not a fatal signal.
    std::string big(1 << 20, 'x');
    platform::IoResult<size_t> wrote = stream->write(big);
    // Repeats while writes still succeed, at most ten more times, so the test does not depend on
    // the very first write noticing the closed peer.
    for (int i = 0; i < 10 && wrote; ++i) wrote = stream->write(big);
    EXPECT_FALSE(wrote);
}

TEST(UnixStream, FullQueueIsRetriedForTwoSecondsThenFails) {
    test::TempDir dir;
    auto sock = dir / "busy.sock";
    // A backlog of 0 keeps the queue so short that a few connections fill it.
    auto listener = listen_at(sock, 0);
    // Fill the queue of waiting connections; nobody accepts them.
    std::vector<UniqueFd> waiting;
    for (int i = 0; i < 64; ++i) {
        // Non-blocking, because a blocking connect to a full queue would wait for an accept that
        // does not come. A full queue shows as EAGAIN instead; 64 is only a ceiling for the loop.
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ASSERT_EQ(errno, EAGAIN);
            break;
        }
        waiting.push_back(std::move(fd));
    }
    auto start = Clock::now();
    auto stream = platform::UnixStream::connect(sock);
    auto waited = Clock::now() - start;
    ASSERT_FALSE(stream);
    // The error of the last try is passed on once the two seconds are used up.
    EXPECT_EQ(stream.error().os_error, EAGAIN);
    EXPECT_GE(waited, 2s);
    EXPECT_LT(waited, 20s);  // a hang guard
}

TEST(UnixStream, QueueThatDrainsInTimeConnects) {
    test::TempDir dir;
    auto sock = dir / "busy.sock";
    auto listener = listen_at(sock, 0);
    std::vector<UniqueFd> waiting;
    for (int i = 0; i < 64; ++i) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
        waiting.push_back(std::move(fd));
    }
    std::thread drain([&] {
        std::this_thread::sleep_for(300ms);
        // The bound is <= because one more connection than the fillers has to be accepted, the one
        // made by connect below. release leaves the accepted descriptors open, so the client is
        // not cut off.
        for (size_t i = 0; i <= waiting.size(); ++i) accept_one(listener).release();
    });
    auto stream = platform::UnixStream::connect(sock);
    drain.join();
    EXPECT_TRUE(stream) << stream.error().text;
}

TEST(CorvexPipes, NamesFollowTheUserAndFolderRule) {
    test::TempDir dir;
    // With USERNAME unset, the word default takes the user's place in the hashed text.
    test::ScopedEnv no_user("USERNAME", std::nullopt);
    std::vector<fs::path> folders = {"/home/ann/.local/share/cor-vex", "/srv/cv"};
    auto names = platform::corvex_pipes(folders);
    ASSERT_EQ(names.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        // One name per folder, in the order given: a fixed prefix and the first 16 hexadecimal
        // digits of the hash of "user:folder".
        EXPECT_EQ(names[i], "\\\\.\\pipe\\cor-vex-" +
                                b3sum_of(dir, "default:" + folders[i].string()).substr(0, 16));
    }
    EXPECT_NE(names[0], names[1]);
    EXPECT_EQ(platform::corvex_pipes(folders), names);  // stable

    {
        test::ScopedEnv user("USERNAME", "ann");
        auto named = platform::corvex_pipes({folders[0]});
        EXPECT_EQ(named[0], "\\\\.\\pipe\\cor-vex-" + b3sum_of(dir, "ann:" + folders[0].string()).substr(0, 16));
    }
    {
        // An empty or ill-formed user name counts as unset.
        test::ScopedEnv user("USERNAME", "");
        EXPECT_EQ(platform::corvex_pipes({folders[0]})[0], names[0]);
        // The byte FF does not occur in UTF-8. This override is nested in the empty one and is
        // undone first.
        test::ScopedEnv bad("USERNAME", "a\xFF");
        EXPECT_EQ(platform::corvex_pipes({folders[0]})[0], names[0]);
    }
}

TEST(CorvexPipes, IllFormedFolderBytesAreReplaced) {
    test::TempDir dir;
    test::ScopedEnv no_user("USERNAME", std::nullopt);
    auto names = platform::corvex_pipes({fs::path("/data/x\xFFy")});
    // The bad byte becomes U+FFFD, the bytes EF BF BD, before hashing, so the name is still well
    // defined.
    EXPECT_EQ(names[0], "\\\\.\\pipe\\cor-vex-" + b3sum_of(dir, "default:/data/x\xEF\xBF\xBDy").substr(0, 16));
}

}  // namespace
}  // namespace corvex
