// The byte stream to the companion's local service, and the rule that names
// the companion's pipes.
//
// On this platform the service listens on a Unix-domain socket; the stream is
// that socket with an optional per-read time limit. The pipe-name rule is the
// companion's own contract (the companion derives the same names), kept as a
// pure function.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace corvex::platform {

enum class IoKind {
    Unsupported,  // the path names no socket
    TimedOut,     // a timed read saw no byte within its limit
    Os,           // the operating system's error, in `os_error`
};

struct IoError {
    IoKind kind = IoKind::Os;
    int os_error = 0;
    std::string text;

    Error to_error() const { return Error(text); }
};

template <class T>
using IoResult = std::expected<T, IoError>;

inline constexpr std::string_view kNotAPipe = "not a named pipe";
inline constexpr std::string_view kNoAnswerInTime = "the Corvex service did not answer in time";

// One connection to a local service. Used by one thread at a time; dropping it
// closes the connection.
class UnixStream {
public:
    // Connects to the socket at `path`, without a read time limit.
    // A path that exists but is not a socket fails at once with the
    // unsupported error "not a named pipe"; a missing socket or a refused
    // connection fails at once with the system's error; a socket whose queue
    // of waiting connections is full is retried every 20 ms for up to 2 s,
    // then that error is returned.
    [[nodiscard]] static IoResult<UnixStream> connect(const std::filesystem::path& path);

    // Bounds the wait for the first byte of each later read; none blocks.
    void set_read_timeout(std::optional<std::chrono::milliseconds> limit) { m_read_timeout = limit; }
    std::optional<std::chrono::milliseconds> read_timeout() const { return m_read_timeout; }

    // Reads at most `buffer.size()` bytes. 0 means the service closed its end.
    // With a time limit and no byte within it: the timed-out error "the Corvex
    // service did not answer in time"; the stream stays usable.
    [[nodiscard]] IoResult<size_t> read(std::span<char> buffer);
    // Writes what the socket takes in one call (no buffering here); a closed
    // peer is an error (never a signal).
    [[nodiscard]] IoResult<size_t> write(std::string_view bytes);

    int fd() const { return m_fd.get(); }

private:
    explicit UnixStream(UniqueFd fd) : m_fd(std::move(fd)) {}

    UniqueFd m_fd;
    std::optional<std::chrono::milliseconds> m_read_timeout;
};

// One companion pipe name: "\\.\pipe\cor-vex-" and the first 16 hexadecimal
// digits of the BLAKE3 digest of `user` ":" `folder_text`.
std::string corvex_pipe_name(std::string_view user, std::string_view folder_text);

// The pipe names for `folders`, in their order. The user part is USERNAME when
// it is set, valid UTF-8 and not empty, else "default"; each folder is taken
// as text with ill-formed parts replaced by U+FFFD.
std::vector<std::string> corvex_pipes(const std::vector<std::filesystem::path>& folders);

}  // namespace corvex::platform
