/*
 * Plays scripted HTTP answers over a loopback socket, one connection at a time on one background
 * thread. The constructor binds and listens before it starts that thread, so a client can connect
 * as soon as it knows the port. For each connection serve() reads one request, stores a copy under
 * the mutex, hands it to the script and sends the returned bytes unchanged. The destructor writes
 * to a pipe that the accept loop polls beside the listener, then joins the thread before it closes
 * the descriptors.
 */
#include "support/script_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

#include <fmt/format.h>

namespace corvex::test {

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

void write_all(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        // send may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a client that
        // has hung up into an error return; without it SIGPIPE would end the whole test process.
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

// Reads one request (head and Content-Length body).
std::optional<HttpRequest> read_request(int fd) {
    std::string buf;
    char chunk[65536];
    size_t head_end = std::string::npos;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return std::nullopt;
        buf.append(chunk, static_cast<size_t>(n));
    }
    HttpRequest req;
    req.head = buf.substr(0, head_end);
    size_t line_end = req.head.find("\r\n");
    std::string first = req.head.substr(0, line_end);
    auto sp1 = first.find(' ');
    auto sp2 = first.find(' ', sp1 + 1);
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    // A request without header lines has no CRLF left in its head, so line_end is npos: the whole
    // head is then the request line, and pos starts at the end to skip the header loop.
    size_t pos = line_end == std::string::npos ? req.head.size() : line_end + 2;
    while (pos < req.head.size()) {
        size_t e = req.head.find("\r\n", pos);
        if (e == std::string::npos) e = req.head.size();
        std::string line = req.head.substr(pos, e - pos);
        auto colon = line.find(':');
        if (colon != std::string::npos) req.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
        pos = e + 2;
    }
    size_t length = 0;
    if (auto cl = req.header("Content-Length")) length = std::stoul(*cl);
    // Part of the body may have arrived with the head. With a Content-Length of 10 and 4 bytes
    // already here, the loop below reads on for the other 6; without the header the length stays 0
    // and it reads nothing more.
    req.body = buf.substr(head_end + 4);
    while (req.body.size() < length) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        req.body.append(chunk, static_cast<size_t>(n));
    }
    return req;
}

}  // namespace

std::optional<std::string> HttpRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (lower(k) == lower(name)) return v;
    }
    return std::nullopt;
}

ScriptServer::ScriptServer(Script script) : m_script(std::move(script)) {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free one, which getsockname reads back below.
    addr.sin_port = 0;
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_listen, 16) != 0) {
        throw std::runtime_error("cannot listen on loopback");
    }
    socklen_t len = sizeof addr;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    if (::pipe2(m_stop, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    m_thread = std::thread([this] { serve(); });
}

ScriptServer::~ScriptServer() {
    ::write(m_stop[1], "x", 1);
    m_thread.join();
    ::close(m_listen);
    ::close(m_stop[0]);
    ::close(m_stop[1]);
}

std::vector<HttpRequest> ScriptServer::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::string ScriptServer::response(int status, const std::string& body,
                                   const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string out = fmt::format("HTTP/1.1 {} X\r\n", status);
    for (const auto& [k, v] : headers) out += fmt::format("{}: {}\r\n", k, v);
    out += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                       body.size());
    return out + body;
}

void ScriptServer::serve() {
    for (;;) {
        pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // Looked at before accept, so a connection still waiting when the destructor runs is not
        // served.
        if (fds[1].revents) return;
        int conn = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        if (auto req = read_request(conn)) {
            {
                // The lock is released before the script runs, so a script may call requests()
                // without a deadlock, and it finds its own request already recorded.
                std::lock_guard lock(m_mutex);
                m_requests.push_back(*req);
            }
            write_all(conn, m_script(*req));
        }
        ::shutdown(conn, SHUT_RDWR);
        ::close(conn);
    }
}

}  // namespace corvex::test
