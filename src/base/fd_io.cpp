/*
 * One loop sends what is left of a buffer until nothing is, through the system call the sink
 * picks. For a pipe, the loop runs while a signal hold is alive. The hold must hear of EPIPE
 * before it is destroyed, as its destructor acts on that.
 */
#include "base/fd_io.hpp"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace corvex::fd_io {

namespace {

std::expected<void, int> fd_io_loop(int fd, std::string_view bytes, bool send) noexcept {
    while (!bytes.empty()) {
        const ssize_t n = send ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                               : ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        // Nothing taken and no error: going round again could spin for ever.
        if (n == 0) return std::unexpected(EIO);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

std::expected<void, int> write_all(int fd, std::string_view bytes, Sink sink) noexcept {
    if (bytes.empty()) return {};
    if (sink != Sink::Pipe) return fd_io_loop(fd, bytes, sink == Sink::Socket);
    SigpipeHold hold;
    auto written = fd_io_loop(fd, bytes, false);
    if (!written && written.error() == EPIPE) hold.raised();
    return written;
}

SigpipeHold::SigpipeHold() noexcept {
    sigemptyset(&m_set);
    sigaddset(&m_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &m_set, &m_old);
    // Asked after blocking, so a SIGPIPE found here predates the writes made under this hold.
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    m_was_pending = sigismember(&pending, SIGPIPE) == 1;
}

SigpipeHold::~SigpipeHold() {
    // errno stays as the last write left it, for a caller that reads it after.
    const int saved = errno;
    // SIGPIPE does not queue: one pending earlier merges with the write's, and taking it would
    // lose both.
    if (m_raised && !m_was_pending) {
        const timespec zero{0, 0};
        while (sigtimedwait(&m_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    // Restored last, since a SIGPIPE still pending is delivered once the mask lets it through.
    pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    errno = saved;
}

}  // namespace corvex::fd_io
