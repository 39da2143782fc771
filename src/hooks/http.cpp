#include "hooks/http.hpp"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <expected>
#include <thread>

#include "base/fd_io.hpp"
#include "base/text.hpp"

namespace corvex::hooks::http {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::atomic<unsigned> g_open{0};

bool http_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (text::lower_ascii(a[i]) != text::lower_ascii(b[i])) return false;
    return true;
}

// After the answer, what the client still sends is read and dropped for up
// to this long and this much, so closing does not reset the connection under
// an answer the client has not read yet.
constexpr auto kDrainTime = 2s;
constexpr std::size_t kDrainMax = 64u << 20;

// How long a client that ended its sending side is given its answer before
// it is asked, by an interim answer, whether it still reads.
constexpr auto kHalfCloseGrace = 200ms;

// Answers from this size on have their pages handed back to the system
// (malloc_trim) once written.
constexpr std::size_t kLargeAnswer = 1u << 20;

const char* reason_of(int status) {
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Status";
    }
}

std::string answer_text(const Answer& a) {
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + reason_of(a.status) + "\r\n";
    if (a.status != 204) out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
    if (!a.content_type.empty()) out += "Content-Type: " + a.content_type + "\r\n";
    for (const auto& [name, value] : a.headers) out += name + ": " + value + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (a.status != 204) out += a.body;
    return out;
}

// A client that went away is nothing to do.
void send_all(int fd, std::string_view bytes) { (void)fd_io::write_all(fd, bytes, fd_io::Sink::Socket); }

// Reads what is there, waiting until `deadline`; 0 at the end of the stream,
// -1 on an error or at the deadline.
ssize_t read_until(int fd, char* buf, std::size_t size, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return -1;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0 && errno != EINTR) return -1;
        if (ready <= 0) continue;
        const ssize_t n = ::recv(fd, buf, size, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return n;
    }
}

struct Head {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    bool http10 = false;  // HTTP/1.0: no interim (1xx) answer may be sent
};

std::optional<std::string> find_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                       std::string_view name) {
    for (const auto& [k, v] : headers)
        if (http_iequals(k, name)) return v;
    return std::nullopt;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Lines of a chunked body's framing (size lines, trailers) are at most this long.
constexpr std::size_t kChunkLineMax = 4096;

enum class HeadError { Malformed, Version };

std::expected<Head, HeadError> parse_head(std::string_view text) {
    Head head;
    bool first = true;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (first) {
            first = false;
            const std::size_t a = line.find(' ');
            const std::size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
            if (a == 0 || b == std::string_view::npos || b == a + 1) return std::unexpected(HeadError::Malformed);
            const std::string_view version = line.substr(b + 1);
            if (!version.starts_with("HTTP/")) return std::unexpected(HeadError::Malformed);
            if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::unexpected(HeadError::Version);
            head.http10 = version == "HTTP/1.0";
            head.method = std::string(line.substr(0, a));
            head.target = std::string(line.substr(a + 1, b - a - 1));
            continue;
        }
        if (line.empty()) break;
        const std::size_t colon = line.find(':');
        if (colon == 0 || colon == std::string_view::npos) return std::unexpected(HeadError::Malformed);
        const std::string_view name = line.substr(0, colon);
        if (name.find_first_of(" \t") != std::string_view::npos) return std::unexpected(HeadError::Malformed);
        head.headers.emplace_back(std::string(name), std::string(trim_ows(line.substr(colon + 1))));
    }
    if (first) return std::unexpected(HeadError::Malformed);
    return head;
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// How a request's body is framed (RFC 9112 section 6): by its length, as
// chunks, or refused with a status.
struct Framing {
    int refuse = 0;  // 400 or 501; 0 when the body can be read
    bool chunked = false;
    std::optional<std::uint64_t> length = std::nullopt;
};

// Every element of the comma-separated lists in the header fields named
// `name`, trimmed; empty elements are dropped (RFC 9110 section 5.6.1).
std::vector<std::string_view> list_elements(const std::vector<std::pair<std::string, std::string>>& headers,
                                            std::string_view name) {
    std::vector<std::string_view> out;
    for (const auto& [k, v] : headers) {
        if (!http_iequals(k, name)) continue;
        std::string_view rest = v;
        while (true) {
            const std::size_t comma = rest.find(',');
            const std::string_view element = trim_ows(rest.substr(0, comma));
            if (!element.empty()) out.push_back(element);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return out;
}

// The framing of a request with these headers. Transfer-Encoding (over
// every field of that name) wins over Content-Length; its last coding must
// be chunked and chunked must come once (else 400); a coding before it is
// one this receiver does not decode (501). Content-Length fields must all
// be one decimal number of at most 18 digits, the same in every field
// (else 400: the length would depend on which field a reader believes).
Framing framing_of(const std::vector<std::pair<std::string, std::string>>& headers) {
    Framing out;
    bool has_te = false;
    for (const auto& [k, v] : headers) has_te = has_te || http_iequals(k, "Transfer-Encoding");
    if (has_te) {
        const auto codings = list_elements(headers, "Transfer-Encoding");
        if (codings.empty() || !http_iequals(codings.back(), "chunked")) return Framing{.refuse = 400};
        for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
            if (http_iequals(codings[i], "chunked")) return Framing{.refuse = 400};
        }
        if (codings.size() > 1) return Framing{.refuse = 501};
        out.chunked = true;
        return out;
    }
    for (const auto& [k, v] : headers) {
        if (!http_iequals(k, "Content-Length")) continue;
        if (!all_digits(v) || v.size() > 18) return Framing{.refuse = 400};
        const std::uint64_t n = std::stoull(v);
        if (out.length && *out.length != n) return Framing{.refuse = 400};
        out.length = n;
    }
    return out;
}

// Whether `text` has a line feed not preceded by a carriage return, looking
// from `from` on.
bool bare_lf(std::string_view text, std::size_t from) {
    for (std::size_t at = text.find('\n', from); at != std::string_view::npos; at = text.find('\n', at + 1))
        if (at == 0 || text[at - 1] != '\r') return true;
    return false;
}

class Connection {
public:
    // `accepted`: when the connection came; its head is due `head_time` after.
    Connection(UniqueFd fd, const Limits& limits, Clock::time_point accepted)
        : m_fd(std::move(fd)), m_limits(limits), m_accepted(accepted) {}
    ~Connection() { g_open.fetch_sub(1); }

    void run(const std::function<void(RequestPtr)>& deliver) {
        auto request = read_request();
        // What was read for the head and framing is not kept while the request waits.
        std::string().swap(m_buf);
        if (!request) return finish();
        auto exchange = std::make_shared<Exchange>();
        exchange->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        auto held = std::make_shared<Request>(std::move(request->head.method), std::move(request->head.target),
                                              std::move(request->head.headers), std::move(request->body),
                                              request->cut, exchange);
        held->set_ends(ends_of(m_fd.get()));
        const bool http10 = request->head.http10;
        deliver(std::move(held));
        auto answer = await(*exchange, http10);
        if (!answer) return;  // the client is gone: nothing to write
        reply(*answer);
        // A large answer's pages go back to the system once it is written.
        const bool large = answer->body.size() >= kLargeAnswer;
        answer.reset();
        if (large) ::malloc_trim(0);
        finish();
    }

private:
    static SocketEnds ends_of(int fd) {
        SocketEnds out;
        sockaddr_in local{}, remote{};
        socklen_t l1 = sizeof local, l2 = sizeof remote;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l1) == 0 && local.sin_family == AF_INET) {
            out.local_addr = local.sin_addr.s_addr;
            out.local_port = ntohs(local.sin_port);
        }
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &l2) == 0 && remote.sin_family == AF_INET) {
            out.remote_addr = remote.sin_addr.s_addr;
            out.remote_port = ntohs(remote.sin_port);
        }
        struct stat st{};
        if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) out.inode = static_cast<std::uint64_t>(st.st_ino);
        return out;
    }

    // Waits up to `limit` for the answer, watching only the wake; whether it came.
    bool answered_within(Exchange& exchange, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            {
                std::lock_guard lock(exchange.lock);
                if (exchange.answer) return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{exchange.wake.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) > 0 && (p.revents & POLLIN)) {
                std::uint64_t drop;
                (void)!::read(exchange.wake.get(), &drop, sizeof drop);
            }
        }
    }

    // Waits for the answer while watching the socket: a client that hangs
    // up first ends the wait (its hooks run, so a long wait behind the
    // request is called off) and gets nothing.
    //
    // The end of the client's stream alone does not tell a client that
    // closed from one that only ended its sending side (shutdown(SHUT_WR),
    // as `nc -N` does) and still reads. After a short grace for a quick
    // answer, an HTTP/1.1 client is sent an interim "100 Continue" (which
    // every HTTP/1.1 client must accept before the final answer): to a
    // closed socket that draws a reset, which ends the wait; a half-closed
    // client reads it and keeps waiting for its answer. An HTTP/1.0 client
    // may be sent no interim answer, so its wait runs until the answer.
    // After that, only a reset or an error ends the wait.
    std::optional<Answer> await(Exchange& exchange, bool http10) {
        if (!exchange.wake.valid()) {
            std::unique_lock lock(exchange.lock);
            exchange.changed.wait(lock, [&] { return exchange.answer.has_value(); });
            return std::move(exchange.answer);
        }
        bool half_closed = false;
        for (;;) {
            {
                std::lock_guard lock(exchange.lock);
                if (exchange.answer) return std::move(exchange.answer);
            }
            const short watch = half_closed ? 0 : POLLRDHUP;
            pollfd p[2] = {{m_fd.get(), watch, 0}, {exchange.wake.get(), POLLIN, 0}};
            const int ready = ::poll(p, 2, -1);
            if (ready < 0 && errno != EINTR) break;
            if (ready > 0 && (p[0].revents & (POLLHUP | POLLERR))) break;
            if (ready > 0 && (p[0].revents & POLLRDHUP)) {
                half_closed = true;
                if (answered_within(exchange, kHalfCloseGrace) || http10) continue;
                static constexpr std::string_view kProbe = "HTTP/1.1 100 Continue\r\n\r\n";
                if (::send(m_fd.get(), kProbe.data(), kProbe.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
                    static_cast<ssize_t>(kProbe.size()))
                    break;
                continue;
            }
            if (ready > 0 && (p[1].revents & POLLIN)) {
                std::uint64_t drop;
                (void)!::read(exchange.wake.get(), &drop, sizeof drop);
            }
        }
        std::vector<std::function<void()>> hooks;
        {
            std::lock_guard lock(exchange.lock);
            if (exchange.answer) return std::move(exchange.answer);
            exchange.hung_up = true;
            hooks.swap(exchange.on_hangup);
        }
        for (auto& fn : hooks) fn();
        return std::nullopt;
    }

    struct Read {
        Head head;
        std::string body;
        bool cut = false;
    };

    void reply(const Answer& a) { send_all(m_fd.get(), answer_text(a)); }

    // Stops sending, reads what the client still sends, then closes.
    void finish() {
        ::shutdown(m_fd.get(), SHUT_WR);
        const auto deadline = Clock::now() + kDrainTime;
        char buf[16384];
        std::size_t drained = 0;
        while (drained < kDrainMax) {
            const ssize_t n = read_until(m_fd.get(), buf, sizeof buf, deadline);
            if (n <= 0) break;
            drained += static_cast<std::size_t>(n);
        }
    }

    std::optional<Read> read_request() {
        const auto head_deadline = m_accepted + m_limits.head_time;
        std::size_t end = std::string::npos;
        char buf[16384];
        while (end == std::string::npos) {
            const ssize_t n = read_until(m_fd.get(), buf, sizeof buf, head_deadline);
            if (n < 0 && !m_buf.empty()) {
                reply({408, {}, {}});
                return std::nullopt;
            }
            if (n <= 0) return std::nullopt;
            const std::size_t from = m_buf.size() >= 3 ? m_buf.size() - 3 : 0;
            const std::size_t fresh = m_buf.size();
            m_buf.append(buf, static_cast<std::size_t>(n));
            end = m_buf.find("\r\n\r\n", from);
            // A head with bare line feeds is refused, not waited on until its deadline.
            if (bare_lf(std::string_view(m_buf).substr(0, end == std::string::npos ? m_buf.size() : end + 4), fresh)) {
                reply({400, {}, {}});
                return std::nullopt;
            }
            if ((end == std::string::npos && m_buf.size() > m_limits.head_max) ||
                (end != std::string::npos && end + 4 > m_limits.head_max)) {
                reply({431, {}, {}});
                return std::nullopt;
            }
        }
        auto head = parse_head(std::string_view(m_buf).substr(0, end + 2));
        if (!head) {
            reply({head.error() == HeadError::Version ? 505 : 400, {}, {}});
            return std::nullopt;
        }
        m_buf.erase(0, end + 4);
        const auto hosts = std::count_if(head->headers.begin(), head->headers.end(),
                                         [](const auto& h) { return http_iequals(h.first, "Host"); });
        if (hosts > 1) {
            reply({400, {}, {}});
            return std::nullopt;
        }
        auto host = find_header(head->headers, "Host");
        if (!host || !loopback_host(*host)) {
            reply({403, {}, {}});
            return std::nullopt;
        }
        // A target nobody serves (a wrong token) is answered before any body is read.
        if (m_limits.wanted && !m_limits.wanted(head->target)) {
            reply({404, {}, {}});
            return std::nullopt;
        }
        if (m_limits.no_origin && find_header(head->headers, "Origin") && m_limits.no_origin(head->target)) {
            reply({403, {}, {}});
            return std::nullopt;
        }
        Read out{.head = std::move(*head), .body = {}, .cut = false};
        const Framing framing = framing_of(out.head.headers);
        if (framing.refuse) {
            reply({framing.refuse, {}, {}});
            return std::nullopt;
        }
        const bool chunked = framing.chunked;
        const std::optional<std::uint64_t> length = framing.length;
        if (length) out.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, m_limits.body_max)));
        const bool has_body = chunked || (length && *length > 0);
        if (has_body) {
            auto expect = find_header(out.head.headers, "Expect");
            if (expect && http_iequals(trim_ows(*expect), "100-continue"))
                send_all(m_fd.get(), "HTTP/1.1 100 Continue\r\n\r\n");
            const auto body_deadline = Clock::now() + m_limits.body_time;
            const bool whole = chunked ? read_chunked(out, body_deadline) : read_length(out, *length, body_deadline);
            if (!whole) {
                reply({400, {}, {}});
                return std::nullopt;
            }
        }
        return out;
    }

    // Takes up to `want` more bytes into `m_buf`; false at the end or deadline.
    bool fill(std::size_t want, Clock::time_point deadline) {
        char buf[65536];
        while (m_buf.size() < want) {
            const ssize_t n = read_until(m_fd.get(), buf, sizeof buf, deadline);
            if (n <= 0) return false;
            m_buf.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }

    // Appends body bytes, cutting at the limit.
    void take(Read& out, std::string_view bytes) {
        const std::size_t room = m_limits.body_max - out.body.size();
        if (bytes.size() > room) {
            out.cut = true;
            bytes = bytes.substr(0, room);
        }
        out.body.append(bytes);
    }

    bool read_length(Read& out, std::uint64_t length, Clock::time_point deadline) {
        std::uint64_t left = length;
        for (;;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, m_buf.size()));
            take(out, std::string_view(m_buf).substr(0, n));
            m_buf.erase(0, n);
            left -= n;
            // A body past the limit is not read further; the drain at the end takes the rest.
            if (left == 0 || out.cut) return true;
            if (!fill(1, deadline)) return false;
        }
    }

    bool read_chunked(Read& out, Clock::time_point deadline) {
        for (;;) {
            std::size_t eol;
            while ((eol = m_buf.find("\r\n")) == std::string::npos) {
                if (m_buf.size() > kChunkLineMax || !fill(m_buf.size() + 1, deadline)) return false;
            }
            // The limit holds also when the whole line came in one read.
            if (eol > kChunkLineMax) return false;
            std::string_view size_line = std::string_view(m_buf).substr(0, eol);
            size_line = size_line.substr(0, size_line.find(';'));
            size_line = trim_ows(size_line);
            if (size_line.empty() || size_line.size() > 15) return false;
            std::uint64_t size = 0;
            for (char c : size_line) {
                int d;
                if (c >= '0' && c <= '9') d = c - '0';
                else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
                else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
                else return false;
                size = size * 16 + static_cast<std::uint64_t>(d);
            }
            m_buf.erase(0, eol + 2);
            if (size == 0) {
                // Trailers up to the empty line; a cut body need not wait for them.
                for (;;) {
                    while ((eol = m_buf.find("\r\n")) == std::string::npos) {
                        if (m_buf.size() > kChunkLineMax || !fill(m_buf.size() + 1, deadline)) return false;
                    }
                    if (eol > kChunkLineMax) return false;
                    m_buf.erase(0, eol + 2);
                    if (eol == 0) return true;
                }
            }
            std::uint64_t left = size;
            while (left > 0) {
                if (m_buf.empty() && !fill(1, deadline)) return false;
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, m_buf.size()));
                take(out, std::string_view(m_buf).substr(0, n));
                m_buf.erase(0, n);
                left -= n;
                if (out.cut) return true;
            }
            if (!fill(2, deadline) || m_buf.compare(0, 2, "\r\n") != 0) return false;
            m_buf.erase(0, 2);
        }
    }

    UniqueFd m_fd;
    Limits m_limits;
    Clock::time_point m_accepted;
    std::string m_buf;
};

void refuse_busy(int fd) {
    static constexpr std::string_view busy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

Request::Request(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers,
                 std::string body, bool body_cut, std::shared_ptr<Exchange> exchange)
    : m_method(std::move(method)),
      m_target(std::move(target)),
      m_headers(std::move(headers)),
      m_body(std::move(body)),
      m_cut(body_cut),
      m_exchange(std::move(exchange)) {}

Request::~Request() {
    answer(500);
    // A large body's pages go back to the system, not only to this thread's arena.
    if (m_body.capacity() >= (1u << 20)) {
        std::string().swap(m_body);
        ::malloc_trim(0);
    }
}

std::optional<std::string> Request::header(std::string_view name) const { return find_header(m_headers, name); }

void Request::answer(int status, std::string body, std::string content_type, Headers headers) {
    {
        std::lock_guard lock(m_exchange->lock);
        if (m_exchange->answer) return;
        m_exchange->answer = Answer{status, std::move(body), std::move(content_type), std::move(headers)};
        if (m_exchange->wake.valid()) {
            const std::uint64_t one = 1;
            (void)!::write(m_exchange->wake.get(), &one, sizeof one);
        }
    }
    m_exchange->changed.notify_all();
}

void Request::on_hangup(std::function<void()> fn) {
    {
        std::lock_guard lock(m_exchange->lock);
        if (!m_exchange->hung_up) {
            m_exchange->on_hangup.push_back(std::move(fn));
            return;
        }
    }
    fn();
}

bool Request::hung_up() const {
    std::lock_guard lock(m_exchange->lock);
    return m_exchange->hung_up;
}

Result<Listener> Listener::bind(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fail(os_error_text(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(os_error_text(errno));
    if (::listen(fd.get(), 128) != 0) return fail(os_error_text(errno));
    socklen_t len = sizeof addr;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(os_error_text(errno));
    Listener out;
    out.m_fd = std::move(fd);
    out.m_port = ntohs(addr.sin_port);
    return out;
}

void Listener::shut() const { ::shutdown(m_fd.get(), SHUT_RDWR); }

namespace {

// Connections that have sent nothing yet wait here, on the accepting thread,
// holding neither a thread nor a place among the `max_open` served ones: a
// crowd of idle connections (80 held open and reopened as they closed) took
// every place, and the hook posts among them were turned away. The first
// byte (or the client's hang-up) moves a connection on to a thread of its
// own; one that sends nothing within the head's time is closed, and when
// the room is full the one that waited longest makes way.
class Lobby {
    struct Waiting {
        UniqueFd fd;
        Clock::time_point since;
    };

public:
    explicit Lobby(const Limits& limits) : m_limits(limits) {}

    void admit(UniqueFd fd) {
        if (m_waiting.size() >= kLobbyMax) m_waiting.erase(m_waiting.begin());
        m_waiting.push_back({std::move(fd), Clock::now()});
    }

    // Waits for the listener or a waiting connection, and moves on the
    // connections that spoke; whether the listener is ready.
    bool wait(int listener, const std::function<void(RequestPtr)>& deliver) {
        std::vector<pollfd> fds;
        fds.reserve(m_waiting.size() + 1);
        fds.push_back({listener, POLLIN, 0});
        for (const auto& w : m_waiting) fds.push_back({w.fd.get(), POLLIN | POLLRDHUP, 0});
        int timeout = -1;
        if (!m_waiting.empty()) {
            const auto first = m_waiting.front().since + m_limits.head_time;
            timeout = static_cast<int>(std::clamp<long long>(
                std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count(), 0, 60'000));
        }
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0) return errno != EINTR;  // accept says what is wrong
        const auto now = Clock::now();
        std::vector<Waiting> kept;
        kept.reserve(m_waiting.size());
        for (std::size_t i = 0; i < m_waiting.size(); ++i) {
            Waiting& w = m_waiting[i];
            if (fds[i + 1].revents != 0) serve(std::move(w), deliver);
            else if (now - w.since < m_limits.head_time) kept.push_back(std::move(w));
            // Otherwise nothing came in time: closed, without a word to a client that said none.
        }
        m_waiting = std::move(kept);
        return fds[0].revents != 0;
    }

private:
    static constexpr std::size_t kLobbyMax = 512;

    // A connection with something to read, on a thread of its own.
    void serve(Waiting&& w, const std::function<void(RequestPtr)>& deliver) {
        if (g_open.fetch_add(1) >= m_limits.max_open) {
            g_open.fetch_sub(1);
            refuse_busy(w.fd.get());
            return;
        }
        auto conn = std::make_shared<Connection>(std::move(w.fd), m_limits, w.since);
        try {
            std::thread([conn, deliver] {
                pthread_setname_np(pthread_self(), "hook-conn");
                conn->run(deliver);
            }).detach();
        } catch (const std::system_error&) {
            conn.reset();
        }
    }

    const Limits& m_limits;
    std::vector<Waiting> m_waiting;
};

}  // namespace

void accept_loop(const Listener& listener, const Limits& limits, const std::function<void(RequestPtr)>& deliver) {
    Lobby lobby(limits);
    for (;;) {
        if (!lobby.wait(listener.fd(), deliver)) continue;
        const int c = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            const int err = errno;
            if (err == EINTR || err == ECONNABORTED || err == EPROTO || err == EAGAIN) continue;
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                std::this_thread::sleep_for(50ms);
                continue;
            }
            return;
        }
        UniqueFd fd(c);
        timeval send_limit{10, 0};
        ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
        lobby.admit(std::move(fd));
    }
}

bool loopback_host(std::string_view host) {
    std::string_view name = host;
    std::string_view port;
    if (host.starts_with('[')) {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        name = host.substr(0, close + 1);
        port = host.substr(close + 1);
    } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon);
    }
    if (!port.empty() && (port.size() < 2 || port[0] != ':' || !all_digits(port.substr(1)))) return false;
    return name == "127.0.0.1" || name == "[::1]" || http_iequals(name, "localhost");
}

unsigned open_connections() { return g_open.load(); }

}  // namespace corvex::hooks::http
