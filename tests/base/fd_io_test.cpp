#include "base/fd_io.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "base/unique_fd.hpp"
#include "support/fixtures.hpp"

namespace corvex {
namespace {

using fd_io::Sink;
using namespace std::chrono_literals;

// Two connected ends, `in` written by the code under test.
struct Channel {
    UniqueFd in;
    UniqueFd out;
};

// A pipe or a socket pair whose buffer holds only a few KiB, so that a large
// write blocks and is taken in pieces.
Channel small_channel(Sink sink) {
    int fds[2];
    if (sink == Sink::Socket) {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        int size = 4096;
        EXPECT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
        EXPECT_EQ(::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
        return {UniqueFd(fds[0]), UniqueFd(fds[1])};
    }
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    EXPECT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
    return {UniqueFd(fds[1]), UniqueFd(fds[0])};
}

std::string payload(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

std::size_t queued(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? static_cast<std::size_t>(n) : 0;
}

// Reads until end of stream in small pieces, calling `between` before each read.
template <class F>
std::string drain(int fd, F between) {
    std::string got;
    char buf[1000];
    for (;;) {
        between();
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

bool sigpipe_pending() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

// Blocks SIGPIPE on the test's thread for its life, and takes away one that
// is left pending, so that no case leaks a signal into the next.
class HeldSigpipe {
public:
    HeldSigpipe() {
        sigemptyset(&m_set);
        sigaddset(&m_set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &m_set, &m_old);
    }
    ~HeldSigpipe() {
        const timespec zero{0, 0};
        while (sigtimedwait(&m_set, nullptr, &zero) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }
    HeldSigpipe(const HeldSigpipe&) = delete;
    HeldSigpipe& operator=(const HeldSigpipe&) = delete;

private:
    sigset_t m_set{};
    sigset_t m_old{};
};

std::atomic<int> g_fd_io_interrupts{0};
void fd_io_test_on_usr1(int) { g_fd_io_interrupts.fetch_add(1); }

const char* sink_name(Sink sink) {
    switch (sink) {
    case Sink::File: return "File";
    case Sink::Socket: return "Socket";
    case Sink::Pipe: return "Pipe";
    }
    return "?";
}

TEST(FdIo, WholeFileArrives) {
    test::TempDir dir;
    const auto path = dir / "out.bin";
    const std::string bytes = payload(3 << 20);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_TRUE(fd_io::write_all(fd.get(), bytes));
    fd.reset();
    std::ifstream in(path, std::ios::binary);
    const std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(back == bytes) << back.size() << " bytes came back of " << bytes.size();
}

// A blocking write into a small buffer is taken in pieces, and a signal
// without SA_RESTART interrupts it while it waits for room: every byte
// still arrives once and in order.
TEST(FdIo, ShortWritesAndSignalsLoseNothing) {
    struct sigaction on_usr1{};
    on_usr1.sa_handler = fd_io_test_on_usr1;
    sigemptyset(&on_usr1.sa_mask);
    on_usr1.sa_flags = 0;  // no SA_RESTART: a blocked write returns EINTR or a short count
    struct sigaction old_usr1{};
    ASSERT_EQ(::sigaction(SIGUSR1, &on_usr1, &old_usr1), 0);

    for (Sink sink : {Sink::File, Sink::Socket, Sink::Pipe}) {
        SCOPED_TRACE(sink_name(sink));
        Channel ch = small_channel(sink);
        const std::string bytes = payload(256 * 1024);
        g_fd_io_interrupts = 0;
        std::atomic<bool> done{false};
        std::expected<void, int> result = std::unexpected(-1);
        std::atomic<pthread_t> writer_id{};
        std::thread writer([&] {
            writer_id = pthread_self();
            result = fd_io::write_all(ch.in.get(), bytes, sink);
            ch.in.reset();
            done = true;
        });
        // Wait until the buffer has filled, so the writer is blocked in the call.
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (queued(ch.out.get()) == 0 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(20ms);
        const pthread_t id = writer_id.load();
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(5ms);
            pthread_kill(id, SIGUSR1);
        }
        int reads = 0;
        const std::string got = drain(ch.out.get(), [&] {
            if (!done && ++reads % 16 == 0) pthread_kill(id, SIGUSR1);
        });
        writer.join();
        ASSERT_TRUE(result) << std::strerror(result.error());
        EXPECT_GT(g_fd_io_interrupts.load(), 0);
        EXPECT_EQ(got.size(), bytes.size());
        EXPECT_TRUE(got == bytes);
    }
    ASSERT_EQ(::sigaction(SIGUSR1, &old_usr1, nullptr), 0);
}

// A reader that went away: an error for every sink. Only `File` leaves
// SIGPIPE to the process (the test holds it, and sees it pending).
TEST(FdIo, GoneReaderIsAnError) {
    struct Case {
        Sink sink;
        bool hold_sigpipe;
        bool sigpipe_left;
    };
    const Case cases[] = {
        {Sink::File, true, true},
        {Sink::Socket, false, false},
        {Sink::Pipe, false, false},
        // With SIGPIPE blocked by the caller already, the pipe sink still takes back its own.
        {Sink::Pipe, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << sink_name(c.sink) << " held=" << c.hold_sigpipe);
        std::optional<HeldSigpipe> held;
        if (c.hold_sigpipe) held.emplace();
        sigset_t mask_before;
        pthread_sigmask(SIG_SETMASK, nullptr, &mask_before);
        Channel ch = small_channel(c.sink);
        ch.out.reset();
        auto w = fd_io::write_all(ch.in.get(), payload(100000), c.sink);
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error(), EPIPE);
        EXPECT_EQ(sigpipe_pending(), c.sigpipe_left);
        sigset_t mask_after;
        pthread_sigmask(SIG_SETMASK, nullptr, &mask_after);
        EXPECT_EQ(sigismember(&mask_after, SIGPIPE), sigismember(&mask_before, SIGPIPE));
    }
}

// A SIGPIPE that was waiting before the call belongs to someone else: the
// pipe sink leaves it pending.
TEST(FdIo, EarlierSigpipeStaysPending) {
    HeldSigpipe held;
    ASSERT_EQ(pthread_kill(pthread_self(), SIGPIPE), 0);
    ASSERT_TRUE(sigpipe_pending());
    Channel ch = small_channel(Sink::Pipe);
    ch.out.reset();
    auto w = fd_io::write_all(ch.in.get(), "x", Sink::Pipe);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), EPIPE);
    EXPECT_TRUE(sigpipe_pending());
}

TEST(FdIo, FailuresAndEmptyWrites) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    UniqueFd pr(p[0]), pw(p[1]);
    ASSERT_GT(::fcntl(pw.get(), F_SETPIPE_SZ, 4096), 0);
    struct Case {
        const char* what;
        int fd;
        std::size_t size;
        Sink sink;
        int error;  // 0: success
    };
    const Case cases[] = {
        // Empty: no call is made, so even a bad descriptor succeeds.
        {"empty, bad fd, file", -1, 0, Sink::File, 0},
        {"empty, bad fd, socket", -1, 0, Sink::Socket, 0},
        {"empty, bad fd, pipe", -1, 0, Sink::Pipe, 0},
        {"bad fd, file", -1, 10, Sink::File, EBADF},
        {"bad fd, socket", -1, 10, Sink::Socket, EBADF},
        {"bad fd, pipe", -1, 10, Sink::Pipe, EBADF},
        {"socket sink on a pipe", pw.get(), 10, Sink::Socket, ENOTSOCK},
        // A non-blocking pipe that fills up is not waited on.
        {"full non-blocking pipe", pw.get(), 100000, Sink::File, EAGAIN},
        {"full non-blocking pipe, pipe sink", pw.get(), 10, Sink::Pipe, EAGAIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto w = fd_io::write_all(c.fd, payload(c.size), c.sink);
        if (c.error == 0) {
            EXPECT_TRUE(w);
        } else {
            ASSERT_FALSE(w);
            EXPECT_EQ(w.error(), c.error) << std::strerror(w.error());
        }
    }
    // What fitted before EAGAIN was written and stays written.
    EXPECT_EQ(queued(pr.get()), 4096u);
}

}  // namespace
}  // namespace corvex
