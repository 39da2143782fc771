// The hook receiver's own small HTTP/1.1 server on 127.0.0.1: one request per
// connection, the request target kept exactly as sent, the whole request
// (head and body, the body cut at a limit) read by the accepting thread
// before it is handed on, answered once from any thread.
//
// Guards: a head with bare LF line ends, more than one Host header or an HTTP
// version other than 1.0 and 1.1 is refused (400, 505); a Host other than
// 127.0.0.1, localhost or [::1] (any port) is refused with 403, so a web page cannot reach the receiver through a name
// that resolves to this computer; heads are small and both head and body are
// read under time limits. Requests are read by the accepting thread until
// they are whole; only then does one take one of the `max_open` places, for
// as long as it waits for its answer, and a whole request past them is
// answered 503 at once: slow or idle clients cannot starve the others. Framing (RFC 9112 section 6):
// Transfer-Encoding wins over Content-Length; a last coding other than
// chunked, or chunked twice, is refused with 400, a coding before chunked
// with 501; Content-Length values that differ are refused with 400. A
// client that half-closes after its request (shutdown(SHUT_WR)) is answered;
// one that closed calls its request's wait off (see `Request::on_hangup`).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace corvex::hooks::http {

// Connections served at once, by default.
inline constexpr unsigned kMaxOpen = 64;

struct Limits {
    std::size_t head_max = 16 * 1024;
    std::size_t body_max = 4 * 1024 * 1024;
    std::chrono::milliseconds head_time{10'000};
    std::chrono::milliseconds body_time{30'000};
    unsigned max_open = kMaxOpen;
    // Whether a request target is served at all; an unwanted one is answered
    // 404 from its head, its body never read. Empty: every target.
    std::function<bool(std::string_view target)> wanted = {};
    // Targets on which a request carrying an Origin header is refused (403)
    // from its head: a web page's request, whatever name it came through.
    std::function<bool(std::string_view target)> no_origin = {};
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Answer {
    int status = 500;
    std::string body;
    std::string content_type;  // none when empty
    Headers headers = {};      // more header lines, each a valid field value
};

// What a connection and the request's holder share: the answer, once given.
struct Exchange {
    std::mutex lock;
    std::condition_variable changed;
    std::optional<Answer> answer;
    bool dropped = false;
    // Set when the client hung up before the answer; the hooks run once then.
    bool hung_up = false;
    std::vector<std::function<void()>> on_hangup;
    // Woken at the answer, so the connection can watch its socket meanwhile.
    UniqueFd wake;
};

// An accepted IPv4 connection: the receiver's and the client's address (in
// network byte order, as in `in_addr::s_addr`) and port, and the inode of
// the accepted socket. A client may come from any address of 127.0.0.0/8:
// whoever looks its process up must match all of it.
struct SocketEnds {
    std::uint32_t local_addr = 0;
    std::uint16_t local_port = 0;
    std::uint32_t remote_addr = 0;
    std::uint16_t remote_port = 0;
    std::uint64_t inode = 0;
};

class Request {
public:
    Request(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers,
            std::string body, bool body_cut, std::shared_ptr<Exchange> exchange);
    // A request dropped without an answer is answered 500 with an empty body.
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    const std::string& method() const { return m_method; }
    const std::string& target() const { return m_target; }
    // The first header of that name, ASCII case ignored; its value unchanged.
    std::optional<std::string> header(std::string_view name) const;
    // The body as read; at most the body limit.
    const std::string& body() const { return m_body; }
    bool body_cut() const { return m_cut; }

    // Answers the request; a second answer is ignored.
    void answer(int status, std::string body = {}, std::string content_type = {}, Headers headers = {});

    // The connection the request came on: both ends and the accepted
    // socket's inode (zeros when unknown).
    const SocketEnds& ends() const { return m_ends; }
    void set_ends(const SocketEnds& ends) { m_ends = ends; }
    // Runs `fn` when the client hangs up before the answer (at once when it
    // already did). Nothing is written to a client that hung up.
    void on_hangup(std::function<void()> fn);
    bool hung_up() const;

private:
    std::string m_method;
    std::string m_target;
    std::vector<std::pair<std::string, std::string>> m_headers;
    std::string m_body;
    bool m_cut = false;
    std::shared_ptr<Exchange> m_exchange;
    SocketEnds m_ends;
};

using RequestPtr = std::shared_ptr<Request>;

// A listening socket on 127.0.0.1.
class Listener {
public:
    // Binds 127.0.0.1:`port` (0: a free port the system picks).
    [[nodiscard]] static Result<Listener> bind(std::uint16_t port);
    std::uint16_t port() const { return m_port; }
    int fd() const { return m_fd.get(); }
    // Makes every later accept fail (tests of the re-bind).
    void shut() const;

private:
    UniqueFd m_fd;
    std::uint16_t m_port = 0;
};

// Accepts connections until accepting fails, then returns. Connections are
// read on this thread; each whole request goes to `deliver` from a thread of
// its own, which writes the answer when it is given.
void accept_loop(const Listener& listener, const Limits& limits, const std::function<void(RequestPtr)>& deliver);

// Whether a Host header names this computer's loopback: "127.0.0.1",
// "localhost" (any case) or "[::1]", each with an optional ":<digits>".
bool loopback_host(std::string_view host);

// Whole requests holding a place now (all servers of this process).
unsigned open_connections();

}  // namespace corvex::hooks::http
