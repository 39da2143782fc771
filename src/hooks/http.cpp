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

// The most a body's buffer takes before its bytes come.
constexpr std::uint64_t kBodyReserveMax = 64u << 10;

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

// A request read whole: its head, its body (cut at the limit) and whether
// it was cut.
struct Received {
    Head head;
    std::string body;
    bool cut = false;
};

// Reads one request from the bytes given to it, as they come: the head up to
// its empty line, then the body as its framing says. It never waits itself,
// so one thread can read many connections at once.
class RequestReader {
public:
    enum class Step { More, Whole, Refused };

    explicit RequestReader(const Limits& limits) : m_limits(limits) {}

    // Takes the bytes that came; what the request is now. After `Refused`,
    // `refusal()` is the status to answer (0: close without a word).
    Step feed(std::string_view bytes) {
        const std::size_t fresh = m_buf.size();
        m_buf.append(bytes);
        if (!m_head) {
            const Step step = read_head(fresh);
            if (step != Step::Whole) return step;
            if (!has_body()) return Step::Whole;
        }
        return m_chunked ? read_chunked() : read_length();
    }

    // Whether the head is whole (the body's time then runs).
    bool head_whole() const { return m_head; }
    // Whether anything came at all.
    bool started() const { return m_started; }
    // Whether the head asked to be told to send its body ("Expect: 100-continue").
    bool wants_continue() const {
        if (!m_head || !has_body()) return false;
        auto expect = find_header(m_read.head.headers, "Expect");
        return expect && http_iequals(trim_ows(*expect), "100-continue");
    }
    int refusal() const { return m_refusal; }
    // Bytes held now, for the reading thread's budget.
    std::size_t held() const { return m_buf.capacity() + m_read.body.capacity(); }
    Received take() { return std::move(m_read); }

private:
    Step refuse(int status) {
        m_refusal = status;
        return Step::Refused;
    }

    bool has_body() const { return m_chunked || m_left > 0; }

    Step read_head(std::size_t fresh) {
        m_started = m_started || !m_buf.empty();
        const std::size_t from = fresh >= 3 ? fresh - 3 : 0;
        const std::size_t end = m_buf.find("\r\n\r\n", from);
        // A head with bare line feeds is refused, not waited on until its deadline.
        if (bare_lf(std::string_view(m_buf).substr(0, end == std::string::npos ? m_buf.size() : end + 4), fresh))
            return refuse(400);
        if ((end == std::string::npos && m_buf.size() > m_limits.head_max) ||
            (end != std::string::npos && end + 4 > m_limits.head_max))
            return refuse(431);
        if (end == std::string::npos) return Step::More;
        auto head = parse_head(std::string_view(m_buf).substr(0, end + 2));
        if (!head) return refuse(head.error() == HeadError::Version ? 505 : 400);
        m_buf.erase(0, end + 4);
        const auto hosts = std::count_if(head->headers.begin(), head->headers.end(),
                                         [](const auto& h) { return http_iequals(h.first, "Host"); });
        if (hosts > 1) return refuse(400);
        auto host = find_header(head->headers, "Host");
        if (!host || !loopback_host(*host)) return refuse(403);
        // A target nobody serves (a wrong token) is answered before any body is read.
        if (m_limits.wanted && !m_limits.wanted(head->target)) return refuse(404);
        if (m_limits.no_origin && find_header(head->headers, "Origin") && m_limits.no_origin(head->target))
            return refuse(403);
        const Framing framing = framing_of(head->headers);
        if (framing.refuse) return refuse(framing.refuse);
        m_chunked = framing.chunked;
        m_left = framing.length.value_or(0);
        // Room for a small body at once; a large one grows as it comes, so a
        // head that only announces one holds no more than it sent.
        if (framing.length)
            m_read.body.reserve(static_cast<std::size_t>(
                std::min<std::uint64_t>({*framing.length, m_limits.body_max, kBodyReserveMax})));
        m_read.head = std::move(*head);
        m_head = true;
        return Step::Whole;
    }

    // Appends body bytes, cutting at the limit.
    void take_body(std::string_view bytes) {
        const std::size_t room = m_limits.body_max - m_read.body.size();
        if (bytes.size() > room) {
            m_read.cut = true;
            bytes = bytes.substr(0, room);
        }
        m_read.body.append(bytes);
    }

    // A body past the limit is not read further; what the client still sends
    // is drained after the answer.
    Step read_length() {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(m_left, m_buf.size()));
        take_body(std::string_view(m_buf).substr(0, n));
        m_buf.erase(0, n);
        m_left -= n;
        return m_left == 0 || m_read.cut ? Step::Whole : Step::More;
    }

    // The line at the front of the buffer (a size line or a trailer), when it is whole.
    std::optional<std::size_t> framing_line(Step& step) {
        const std::size_t eol = m_buf.find("\r\n");
        // The limit holds also when the whole line came in one read.
        if ((eol == std::string::npos && m_buf.size() > kChunkLineMax) ||
            (eol != std::string::npos && eol > kChunkLineMax)) {
            step = refuse(400);
            return std::nullopt;
        }
        step = Step::More;
        if (eol == std::string::npos) return std::nullopt;
        return eol;
    }

    Step read_chunked() {
        for (;;) {
            Step step = Step::More;
            switch (m_chunk) {
            case Chunk::Size: {
                auto eol = framing_line(step);
                if (!eol) return step;
                std::string_view size_line = std::string_view(m_buf).substr(0, *eol);
                size_line = trim_ows(size_line.substr(0, size_line.find(';')));
                if (size_line.empty() || size_line.size() > 15) return refuse(400);
                std::uint64_t size = 0;
                for (char c : size_line) {
                    int d;
                    if (c >= '0' && c <= '9') d = c - '0';
                    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
                    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
                    else return refuse(400);
                    size = size * 16 + static_cast<std::uint64_t>(d);
                }
                m_buf.erase(0, *eol + 2);
                m_left = size;
                m_chunk = size == 0 ? Chunk::Trailer : Chunk::Data;
                break;
            }
            case Chunk::Data: {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(m_left, m_buf.size()));
                take_body(std::string_view(m_buf).substr(0, n));
                m_buf.erase(0, n);
                m_left -= n;
                // A cut body need not wait for the rest of its chunks nor its trailers.
                if (m_read.cut) return Step::Whole;
                if (m_left > 0) return Step::More;
                m_chunk = Chunk::DataEnd;
                break;
            }
            case Chunk::DataEnd:
                if (m_buf.size() < 2) return Step::More;
                if (m_buf.compare(0, 2, "\r\n") != 0) return refuse(400);
                m_buf.erase(0, 2);
                m_chunk = Chunk::Size;
                break;
            case Chunk::Trailer: {
                // Trailers up to the empty line, read and dropped.
                auto eol = framing_line(step);
                if (!eol) return step;
                m_buf.erase(0, *eol + 2);
                if (*eol == 0) return Step::Whole;
                break;
            }
            }
        }
    }

    enum class Chunk { Size, Data, DataEnd, Trailer };

    const Limits& m_limits;
    std::string m_buf;
    Received m_read;
    bool m_started = false;
    bool m_head = false;
    bool m_chunked = false;
    Chunk m_chunk = Chunk::Size;
    std::uint64_t m_left = 0;  // of the body (by length) or of the chunk
    int m_refusal = 0;
};

// A whole request on its way to an answer, on a thread of its own, holding
// one of the `max_open` places while it lives.
class Connection {
public:
    Connection(UniqueFd fd, Received read) : m_fd(std::move(fd)), m_read(std::move(read)) {}
    ~Connection() { g_open.fetch_sub(1); }

    void run(const std::function<void(RequestPtr)>& deliver) {
        auto exchange = std::make_shared<Exchange>();
        exchange->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        const bool http10 = m_read.head.http10;
        auto held = std::make_shared<Request>(std::move(m_read.head.method), std::move(m_read.head.target),
                                              std::move(m_read.head.headers), std::move(m_read.body), m_read.cut,
                                              exchange);
        m_read = {};
        held->set_ends(ends_of(m_fd.get()));
        deliver(std::move(held));
        auto answer = await(*exchange, http10);
        if (!answer) return;  // the client is gone: nothing to write
        send_all(m_fd.get(), answer_text(*answer));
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

    UniqueFd m_fd;
    Received m_read;
};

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

// Every connection is read on the accepting thread until its request is
// whole, holding neither a thread nor a place among the `max_open` served
// ones: only a whole request takes a place, for as long as it waits for its
// answer. Idle connections, heads sent a byte at a time and slow bodies
// (80 of each once took every place, and the hook posts and agent calls
// among them were turned away with 503) wait here until their head's time
// (from the connection) or their body's time (from the head) is up. The room
// holds at most `kRoomMax` connections and `kRoomBytes` of what they sent;
// past either, the one that came first makes way. A refused request is
// answered from here, and what its client still sends is read and dropped
// for a while, so closing does not reset the connection under the answer.
class Reception {
    enum class Phase { Reading, Draining };
    struct Arriving {
        UniqueFd fd;
        Clock::time_point since;
        Clock::time_point deadline;
        std::unique_ptr<RequestReader> reader;
        Phase phase = Phase::Reading;
        std::size_t drained = 0;
    };

public:
    explicit Reception(const Limits& limits)
        : m_limits(limits), m_bytes_max(std::max<std::size_t>(kRoomBytes, 2 * limits.body_max)) {}

    void admit(UniqueFd fd) {
        if (m_room.size() >= kRoomMax) m_room.erase(m_room.begin());
        const auto now = Clock::now();
        m_room.push_back({.fd = std::move(fd),
                          .since = now,
                          .deadline = now + m_limits.head_time,
                          .reader = std::make_unique<RequestReader>(m_limits)});
    }

    // Waits for the listener or a connection in the room, reads what came
    // and hands on the requests that are whole; whether the listener is ready.
    bool wait(int listener, const std::function<void(RequestPtr)>& deliver) {
        std::vector<pollfd> fds;
        fds.reserve(m_room.size() + 1);
        fds.push_back({listener, POLLIN, 0});
        auto first = Clock::time_point::max();
        for (const auto& a : m_room) {
            fds.push_back({a.fd.get(), POLLIN | POLLRDHUP, 0});
            first = std::min(first, a.deadline);
        }
        int timeout = -1;
        if (!m_room.empty())
            timeout = static_cast<int>(std::clamp<long long>(
                std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count(), 0, 60'000));
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0) return errno != EINTR;  // accept says what is wrong
        const auto now = Clock::now();
        std::vector<Arriving> kept;
        kept.reserve(m_room.size());
        for (std::size_t i = 0; i < m_room.size(); ++i) {
            Arriving& a = m_room[i];
            // A client whose bytes are there at every look is held to the same time.
            const bool stays = (fds[i + 1].revents == 0 || take(a, deliver)) && !overdue(a, now);
            if (stays) kept.push_back(std::move(a));
        }
        m_room = std::move(kept);
        keep_to_budget();
        return fds[0].revents != 0;
    }

private:
    static constexpr std::size_t kRoomMax = 512;
    static constexpr std::size_t kRoomBytes = 64u << 20;

    // Reads what came on a connection; whether it stays in the room.
    bool take(Arriving& a, const std::function<void(RequestPtr)>& deliver) {
        char buf[65536];
        const ssize_t n = ::recv(a.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
        if (a.phase == Phase::Draining) {
            if (n <= 0) return false;
            a.drained += static_cast<std::size_t>(n);
            return a.drained < kDrainMax;
        }
        if (n <= 0) {
            // The client ended its sending side (or went) before its request was whole.
            if (n == 0 && a.reader->head_whole()) return refuse(a, 400);
            return false;
        }
        const bool had_head = a.reader->head_whole();
        const auto step = a.reader->feed(std::string_view(buf, static_cast<std::size_t>(n)));
        if (step == RequestReader::Step::Refused) return refuse(a, a.reader->refusal());
        if (!had_head && a.reader->head_whole()) {
            a.deadline = Clock::now() + m_limits.body_time;
            if (a.reader->wants_continue()) send_now(a.fd.get(), "HTTP/1.1 100 Continue\r\n\r\n");
        }
        if (step == RequestReader::Step::More) return true;
        serve(a, deliver);
        return false;
    }

    // Whether a connection's time is up; one that is over it is answered
    // (408 when it had begun its request) or closed without a word.
    bool overdue(Arriving& a, Clock::time_point now) {
        if (now < a.deadline) return false;
        if (a.phase == Phase::Reading && a.reader->started()) send_now(a.fd.get(), status_text(408));
        return true;
    }

    // Answers a connection's request with `status` and keeps it draining a while.
    bool refuse(Arriving& a, int status) {
        if (status == 0) return false;
        send_now(a.fd.get(), status_text(status));
        ::shutdown(a.fd.get(), SHUT_WR);
        a.phase = Phase::Draining;
        a.reader.reset();
        a.deadline = Clock::now() + kDrainTime;
        return true;
    }

    // Past the room's budget, the connections that came first make way.
    void keep_to_budget() {
        std::size_t total = 0;
        for (const auto& a : m_room) total += a.reader ? a.reader->held() : 0;
        std::size_t dropped = 0;
        while (total > m_bytes_max && dropped < m_room.size()) {
            Arriving& a = m_room[dropped++];
            if (!a.reader) continue;
            total -= a.reader->held();
            send_now(a.fd.get(), status_text(503));
        }
        m_room.erase(m_room.begin(), m_room.begin() + static_cast<std::ptrdiff_t>(dropped));
    }

    // A whole request, on a thread of its own when a place is free.
    void serve(Arriving& a, const std::function<void(RequestPtr)>& deliver) {
        if (g_open.fetch_add(1) >= m_limits.max_open) {
            g_open.fetch_sub(1);
            send_now(a.fd.get(), status_text(503));
            return;
        }
        auto conn = std::make_shared<Connection>(std::move(a.fd), a.reader->take());
        try {
            std::thread([conn, deliver] {
                pthread_setname_np(pthread_self(), "hook-conn");
                conn->run(deliver);
            }).detach();
        } catch (const std::system_error&) {
            conn.reset();
        }
    }

    // An answer without a body, written only as far as the socket takes it at once.
    static std::string status_text(int status) { return answer_text(Answer{.status = status, .body = {}, .content_type = {}, .headers = {}}); }
    static void send_now(int fd, std::string_view bytes) {
        (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }

    const Limits& m_limits;
    const std::size_t m_bytes_max;
    std::vector<Arriving> m_room;
};

}  // namespace

void accept_loop(const Listener& listener, const Limits& limits, const std::function<void(RequestPtr)>& deliver) {
    Reception reception(limits);
    for (;;) {
        if (!reception.wait(listener.fd(), deliver)) continue;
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
        reception.admit(std::move(fd));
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
