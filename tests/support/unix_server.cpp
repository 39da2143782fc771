/*
 * Plays scripted replies over a Unix-domain socket, serving its connections in turn on one
 * background thread. The request is recorded under the mutex before the script sees it, and the
 * script's Reply then decides whether serve() sends at once, after a delay, byte by byte or not at
 * all. Every wait is a poll that also watches the stop pipe, whose byte is never read back: the
 * destructor's single write therefore ends whichever wait the thread is in, and those after it, so
 * that the join can return.
 */
#include "support/unix_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>
#include <stdexcept>

namespace corvex::test {

namespace {

// Reads one request: the head up to the empty line and a body of its
// Content-Length. Gives up when the client closes or stays silent for 5 s.
std::string read_one_request(int fd, int stop) {
    std::string data;
    size_t need = std::string::npos;
    for (;;) {
        if (need == std::string::npos) {
            if (auto end = data.find("\r\n\r\n"); end != std::string::npos) {
                size_t length = 0;
                std::string head = data.substr(0, end);
                for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                // The head was lowercased so that any spelling of the name matches. The name with
                // its colon is 15 characters, and stoul skips the space after it. With the empty
                // line at offset 40 and a length of 5, need becomes 40 + 4 + 5 = 49.
                if (auto at = head.find("content-length:"); at != std::string::npos) {
                    length = std::stoul(head.substr(at + 15));
                }
                need = end + 4 + length;
            }
        }
        if (need != std::string::npos && data.size() >= need) return data;
        pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
        if (::poll(p, 2, 5000) <= 0 || (p[1].revents & POLLIN)) return data;
        char buf[65536];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return data;
        data.append(buf, static_cast<size_t>(n));
    }
}

void send_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

UnixServer::UnixServer(std::filesystem::path socket, Script script)
    : m_socket(std::move(socket)), m_script(std::move(script)) {
    ::unlink(m_socket.c_str());
    m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zeroed and the copy leaves out the last byte, so the path in it ends with a NUL.
    std::strncpy(addr.sun_path, m_socket.c_str(), sizeof addr.sun_path - 1);
    if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listen, 16) != 0 || ::pipe2(m_stop, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot listen on " + m_socket.string());
    }
    m_thread = std::thread([this] { serve(); });
}

UnixServer::~UnixServer() {
    (void)::write(m_stop[1], "x", 1);
    m_thread.join();
    ::close(m_listen);
    ::close(m_stop[0]);
    ::close(m_stop[1]);
    ::unlink(m_socket.c_str());
}

std::vector<std::string> UnixServer::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

UnixServer::Reply UnixServer::silence() {
    Reply r;
    r.silent = true;
    return r;
}

UnixServer::Reply UnixServer::sized(int status, const std::string& body) {
    return Reply{.bytes = "HTTP/1.1 " + std::to_string(status) + " Answer\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body};
}

void UnixServer::serve() {
    for (;;) {
        pollfd p[2] = {{m_listen, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        if (p[1].revents & POLLIN) return;
        int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string request = read_one_request(fd, m_stop[0]);
        {
            std::lock_guard lock(m_mutex);
            // Also records what came from a client that closed or fell silent early, so an entry
            // may be cut short or empty.
            m_requests.push_back(request);
        }
        Reply reply = m_script(request);
        pollfd s{m_stop[0], POLLIN, 0};
        // Waits without a limit for the stop byte, then ends the loop: after a silent reply no
        // further connection is accepted.
        if (reply.silent) {
            (void)::poll(&s, 1, -1);
            ::close(fd);
            return;
        }
        // The delay is a poll on the stop pipe, not a sleep. A result of 0 means that the time has
        // passed and the reply is due; above 0 the server is being destroyed and the reply is
        // dropped.
        if (reply.delay.count() > 0 && ::poll(&s, 1, static_cast<int>(reply.delay.count())) > 0) {
            ::close(fd);
            return;
        }
        if (reply.gap.count() > 0) {
            for (char c : reply.bytes) {
                send_all(fd, std::string(1, c));
                // The pause follows each byte, the last one too, so 20 bytes with a gap of 10 ms
                // hold the connection for about 200 ms.
                if (::poll(&s, 1, static_cast<int>(reply.gap.count())) > 0) break;
            }
        } else {
            send_all(fd, reply.bytes);
        }
        ::close(fd);
    }
}

}  // namespace corvex::test
