// HTTP/1.1 over the companion's local socket: one request per connection
// with "Connection: close", the head, and a body in whichever of three
// framings the answer uses (sized, chunked, until close), never more than
// 64 MiB. Every failure is either a failed connection (nothing was sent) or
// one sentence; any HTTP status is a successful exchange.
//
// A socket whose peer runs as another user is a failed connection: the
// requests carry the app's keys, and a socket file in a folder another user
// can write to proves nothing about who listens.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/unix_stream.hpp"

namespace corvex::instance {

namespace fs = std::filesystem;

// The largest body read: 64 MiB.
inline constexpr std::uint64_t kMaxBody = 67'108'864;
// The largest head read; a longer head fails with "answer head too large".
inline constexpr std::size_t kMaxHead = 65'536;
// The read buffer of a connection.
inline constexpr std::size_t kReadBuffer = 8192;
// A whole exchange may take this many times its per-read limit; a longer one
// fails with "the Corvex service's answer did not end in time".
inline constexpr int kWholeAnswerFactor = 4;

// Why an exchange failed.
struct Fail {
    enum class Kind {
        Connect,   // opening the socket failed: nothing was sent; never a time-out
        Exchange,  // the request was (or may have been) sent; `text` says what went wrong
    };
    Kind kind = Kind::Connect;
    std::string text;

    static Fail connect() { return {Kind::Connect, {}}; }
    static Fail exchange(std::string why) { return {Kind::Exchange, std::move(why)}; }
    bool is_connect() const { return kind == Kind::Connect; }
    bool operator==(const Fail&) const = default;
};

// A whole answer: the status and the body bytes.
struct Answer {
    std::uint16_t status = 0;
    std::string body;
};

using Exchange = std::expected<Answer, Fail>;

// Extra request headers, in order.
using Headers = std::vector<std::pair<std::string, std::string>>;

// One open connection to the service with its 8192-byte read buffer. Each read
// waits at most the per-read limit for its first byte; with a whole-answer
// deadline set, no read waits past it either. Used by one thread.
class Conn {
public:
    // Opens the stream to `socket` with the per-read `limit`. None on any
    // failure, including a peer of another user.
    static std::optional<Conn> open(const fs::path& socket, std::chrono::milliseconds limit);
    // A connection whose answer is `bytes`, followed by the end of the stream;
    // what is written to it is dropped. For tests and fuzzing of the readers.
    static Conn over(std::string bytes);
    // The same, delivered piece by piece: each read gets at most one piece, so
    // a reader meets every boundary between them.
    static Conn over_pieces(std::vector<std::string> pieces);

    // Bounds the whole exchange from now on.
    void set_deadline(std::chrono::steady_clock::time_point deadline) { m_deadline = deadline; }
    // From now on a wait for data looks at `running` every 250 ms and fails
    // with kStopped once it is false; the per-read limit still holds. The
    // flag must outlive the connection.
    void stop_when_cleared(const std::atomic<bool>* running) { m_running = running; }

    // Writes all of `bytes`; the platform's error text on failure.
    std::expected<void, std::string> write_all(std::string_view bytes);

    // Reads one line up to and including its line feed, appending it to
    // `line`. At the end of the stream what was read is kept (possibly
    // nothing). More than `cap` bytes without a line feed fail with `too_long`.
    std::expected<void, std::string> read_line(std::string& line, std::size_t cap, std::string_view too_long);
    // Appends exactly `n` bytes; an early end fails with kEndOfStream.
    std::expected<void, std::string> read_exact(std::size_t n, std::string& out);
    // The bytes read but not yet taken, reading more when none are left;
    // empty at the end of the stream. The view lasts until the next read.
    std::expected<std::string_view, std::string> peek() {
        if (m_pos < m_buf.size()) return std::string_view(m_buf.data() + m_pos, m_buf.size() - m_pos);
        auto got = fill();
        if (!got) return std::unexpected(std::move(got.error()));
        return std::string_view(m_buf.data() + m_pos, *got);
    }
    // Takes the first `n` of the bytes `peek` showed.
    void skip(std::size_t n) { m_pos += n; }
    // Appends what arrives until the service closes, at most `cap` bytes;
    // true when the stream ended within the cap, false when more was offered.
    std::expected<bool, std::string> read_to_end(std::string& out, std::size_t cap);

private:
    Conn(std::optional<platform::UnixStream> stream, std::chrono::milliseconds limit);
    // Refills the buffer when it is empty; 0 at the end of the stream.
    std::expected<std::size_t, std::string> fill();

    std::optional<platform::UnixStream> m_stream;  // none: a canned answer
    std::vector<std::string> m_canned;             // the canned answer's pieces
    std::size_t m_canned_piece = 0;
    std::size_t m_canned_pos = 0;
    const std::atomic<bool>* m_running = nullptr;
    std::chrono::milliseconds m_limit;
    std::optional<std::chrono::steady_clock::time_point> m_deadline;
    std::string m_buf;
    std::size_t m_pos = 0;
};

// The text of a stream that ended inside a sized body or a chunk.
inline constexpr std::string_view kEndOfStream = "the connection ended in the middle of the answer";
// The text of a read given up because its reader was told to stop.
inline constexpr std::string_view kStopped = "the reader was stopped";
// The text of a whole answer that outlasted its deadline.
inline constexpr std::string_view kWholeAnswerLate = "the Corvex service's answer did not end in time";

// Opens a connection to the service socket, waiting at most `limit`.
std::optional<Conn> connect(const fs::path& socket, std::chrono::milliseconds limit);

// The request bytes: the request line, "Host: localhost", "Accept: <accept>",
// "User-Agent: corvex-cloud-desktop", "Connection: close", each extra header
// whose name is not empty and holds no CR, LF or ":" and whose value holds no
// CR or LF (others are left out without notice), and, when a body is given
// (also an empty one), "Content-Type: application/json" and its length; then
// the empty line and the body.
std::string request_bytes_with(std::string_view method, std::string_view target, const Headers& extra,
                               const std::optional<std::string>& body, std::string_view accept);

// The status and the header map (names in lower case, values trimmed; a
// repeated name keeps its last value).
struct Head {
    std::uint16_t status = 0;
    std::map<std::string, std::string> headers;
};

// Reads the status line and the headers. Failures: the read's text, "bad
// status line: <line>", "connection closed in headers", "answer head too
// large".
std::expected<Head, std::string> head(Conn& conn);

// Reads the body the head announces. Failures: "bad chunk size", "answer too
// large", kEndOfStream, the read's text.
std::expected<std::string, std::string> body(Conn& conn, const Head& head);

// One whole exchange with Accept "application/json"; `limit` bounds each read
// and `kWholeAnswerFactor` times it the whole answer.
Exchange http_with(const fs::path& socket, std::string_view method, std::string_view target,
                   const std::optional<std::string>& body, std::chrono::milliseconds limit, const Headers& extra = {});

}  // namespace corvex::instance
