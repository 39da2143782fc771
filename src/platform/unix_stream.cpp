/*
 * Connects to, reads from and writes to a Unix-domain socket, and derives pipe names from a hash.
 * connect opens the socket non-blocking so it can bound its own retries, then makes it blocking
 * before handing it over, which read and write rely on. Failures travel as IoError values: system
 * errors go through os_error, while the wrong-path and time-out cases carry fixed texts with code
 * 0. The naming functions share no state with the stream.
 */
#include "platform/unix_stream.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/blake3.hpp"
#include "base/utf8.hpp"

namespace corvex::platform {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

IoError os_error(int err) { return IoError{IoKind::Os, err, os_error_text(err)}; }

}  // namespace

IoResult<UnixStream> UnixStream::connect(const fs::path& path) {
    struct stat st{};
    // A failed stat is not reported here; a missing path goes on to ::connect, whose errno then
    // becomes the error.
    if (::stat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
        return std::unexpected(IoError{IoKind::Unsupported, 0, std::string(kNotAPipe)});
    }
    const std::string text = path.string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The length must stay below the array size so that the zeroed address keeps a NUL after the
    // path. With a 108-byte sun_path, 107 bytes fit and 108 are refused.
    if (text.empty() || text.size() >= sizeof addr.sun_path) {
        return std::unexpected(os_error(text.empty() ? ENOENT : ENAMETOOLONG));
    }
    std::memcpy(addr.sun_path, text.data(), text.size());

    const auto started = Clock::now();
    for (;;) {
        // Non-blocking, so that a full queue answers at once instead of hanging.
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd) return std::unexpected(os_error(errno));
        int r;
        do {
            r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        } while (r != 0 && errno == EINTR);
        if (r == 0) {
            // Left non-blocking, a read without a time limit would fail with EAGAIN whenever no
            // data had arrived yet.
            int flags = ::fcntl(fd.get(), F_GETFL);
            if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
                return std::unexpected(os_error(errno));
            }
            return UnixStream(std::move(fd));
        }
        int err = errno;
        // The time is checked after an attempt, so at least one is always made. Each round opens a
        // fresh socket, and the UniqueFd closes the old one.
        if (err != EAGAIN || Clock::now() - started >= 2s) return std::unexpected(os_error(err));
        std::this_thread::sleep_for(20ms);
    }
}

IoResult<size_t> UnixStream::read(std::span<char> buffer) {
    if (m_read_timeout) {
        const auto deadline = Clock::now() + *m_read_timeout;
        for (;;) {
            // Rounding up keeps a remainder of 0.4 ms at 1 ms; rounding down would make poll
            // return at once and spin. A negative value must become 0, because poll takes it as no
            // limit.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() < 0) left = 0ms;
            pollfd p{m_fd.get(), POLLIN, 0};
            int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0) {
                // The deadline stays fixed, so repeated signals shorten the remaining wait instead
                // of restarting it.
                if (errno == EINTR) continue;
                return std::unexpected(os_error(errno));
            }
            if (r > 0) break;  // data, or the peer's end: the read below tells which
            if (Clock::now() >= deadline) {
                return std::unexpected(IoError{IoKind::TimedOut, 0, std::string(kNoAnswerInTime)});
            }
        }
    }
    for (;;) {
        ssize_t n = ::read(m_fd.get(), buffer.data(), buffer.size());
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR) continue;
        // A service that went away mid-answer ends the stream, as a closed pipe does.
        if (errno == ECONNRESET) return 0;
        return std::unexpected(os_error(errno));
    }
}

IoResult<size_t> UnixStream::write(std::string_view bytes) {
    for (;;) {
        // MSG_NOSIGNAL turns the SIGPIPE of a closed peer into an EPIPE error. The count may be
        // smaller than the input, so the caller must send the rest.
        ssize_t n = ::send(m_fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR) continue;
        return std::unexpected(os_error(errno));
    }
}

std::string corvex_pipe_name(std::string_view user, std::string_view folder_text) {
    std::string text;
    text.reserve(user.size() + 1 + folder_text.size());
    // The user "ann" and the folder "/w" are hashed as "ann:/w". Changing the separator or the
    // order changes the resulting names.
    text.append(user).append(":").append(folder_text);
    return "\\\\.\\pipe\\cor-vex-" + blake3::hex(blake3::hash(text)).substr(0, 16);
}

std::vector<std::string> corvex_pipes(const std::vector<fs::path>& folders) {
    std::string user = "default";
    if (const char* v = std::getenv("USERNAME"); v && *v && utf8::valid(v)) user = v;
    std::vector<std::string> names;
    names.reserve(folders.size());
    for (const auto& folder : folders) names.push_back(corvex_pipe_name(user, utf8::lossy(folder.native())));
    return names;
}

}  // namespace corvex::platform
