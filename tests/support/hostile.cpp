/*
 * Builds inputs that strain a parser or block a reader, and a loopback server that answers badly.
 * finishes_within() runs the code under test on a second thread, so that a hang becomes a false
 * result. BadServer handles one connection at a time on its own thread; a byte in the m_stop pipe
 * tells that thread to end, and the destructor joins it before closing the descriptors.
 */
#include "support/hostile.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>

namespace corvex::test {

std::string nested_arrays(std::size_t depth) {
    // Depth 2 gives [[1]], and depth 0 gives just 1.
    return std::string(depth, '[') + "1" + std::string(depth, ']');
}

std::string nested_objects(std::size_t depth) {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += "{\"a\":";
    out += "1";
    out += std::string(depth, '}');
    return out;
}

// The length is 8 + 120,001 + 10 = 120,019 bytes.
std::string deep_then_key() { return "{\"deep\":" + nested_arrays(60'000) + ",\"next\":1}"; }

void make_fifo(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    // mkfifo() fails when something already exists at the path, so each pipe needs a fresh name.
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed: " + path.string());
}

void link_to_dev_zero(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::create_symlink("/dev/zero", path);
}

bool finishes_within(const std::function<void()>& work, std::chrono::milliseconds limit,
                     const std::filesystem::path& fifo) {
    // The task keeps its own copy of `work` for a thread that may outlive this call. An exception
    // from `work` is stored in the future, so it counts as finished. Unlike one from std::async,
    // this future does not wait for the thread when destroyed.
    std::packaged_task<void()> task(work);
    auto done = task.get_future();
    std::thread runner(std::move(task));
    const bool in_time = done.wait_for(limit) == std::future_status::ready;
    if (!in_time && !fifo.empty()) {
        // A reader blocked in open() of the pipe returns once a writer comes;
        // the writer closes at once, so the reader then sees the end.
        int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        // A non-blocking open for writing fails when no reader has the pipe open, so `fd` can be
        // negative here.
        if (fd >= 0) ::close(fd);
    }
    // These two extra seconds only decide between join and detach; a reader freed this late still
    // yields false.
    if (in_time || done.wait_for(std::chrono::seconds(2)) == std::future_status::ready) {
        runner.join();
    } else {
        // Still reading (an endless source): leave it, the test has failed
        // and its process ends soon.
        runner.detach();
    }
    return in_time;
}

BadServer::BadServer(Mode mode, std::chrono::milliseconds interval) : m_mode(mode), m_interval(interval) {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so the system picks a free one and getsockname() below tells which.
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_listen, 16) != 0) {
        throw std::runtime_error("cannot listen on loopback");
    }
    socklen_t len = sizeof addr;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    if (::pipe2(m_stop, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Started last, because serve() uses the listening socket and the stop pipe from its first
    // step.
    m_thread = std::thread([this] { serve(); });
}

BadServer::~BadServer() {
    // serve() never reads this byte, so the pipe stays readable and the stop is seen both inside a
    // connection and in the accept loop. If the write failed, join() could wait for ever.
    if (::write(m_stop[1], "x", 1) != 1) std::abort();
    m_thread.join();
    ::close(m_listen);
    ::close(m_stop[0]);
    ::close(m_stop[1]);
}

bool BadServer::send_or_stop(int fd, const std::string& bytes, std::chrono::milliseconds wait) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {m_stop[0], POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(wait.count())) < 0 || fds[1].revents) return false;
    // A timeout without events returns true although nothing was sent: a slow client is kept and
    // the caller tries again.
    if (!(fds[0].revents & POLLOUT)) return !(fds[0].revents & (POLLHUP | POLLERR));
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program. A partial send counts as success, and the rest is dropped.
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0 || errno == EAGAIN;
}

void BadServer::serve() {
    for (;;) {
        pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        int conn = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        std::string head;
        char buf[4096];
        // The blank line may be split between two reads, so the search covers all the text
        // gathered so far.
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(conn, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
        }
        const std::string block(65536, 'x');
        // Silent mode skips even the status line. The other modes announce no length, so for the
        // client the body lasts until the connection closes.
        bool going = m_mode == Mode::Silent || send_or_stop(conn, "HTTP/1.1 200 OK\r\n\r\n", m_interval);
        while (going) {
            switch (m_mode) {
            case Mode::Endless: going = send_or_stop(conn, block, m_interval); break;
            case Mode::Trickle:
                // At the default 50 ms this gives about 20 bytes a second, enough to keep
                // resetting a client's idle timeout.
                std::this_thread::sleep_for(m_interval);
                going = send_or_stop(conn, "x", m_interval);
                break;
            case Mode::Silent: {
                // Wait until the client gives up or the server stops.
                pollfd wait[2] = {{conn, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
                ::poll(wait, 2, -1);
                // The wait also ends when the client sends more bytes, and the connection is then
                // closed just the same.
                going = false;
                break;
            }
            }
        }
        ::close(conn);
    }
}

}  // namespace corvex::test
