#include "remote/channel.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "base/fd_io.hpp"
#include "base/random_token.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"

namespace corvex::remote {

std::string remote_token() {
    static const std::string token = random_token();
    return token;
}
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kHeadCap = 64 * 1024;
constexpr auto kHeadLimit = 10s;
constexpr int kMaxConnections = 64;

struct ChannelState {
    std::mutex mutex;
    std::optional<std::filesystem::path> path;  // guarded by mutex
    std::uint16_t port = 0;                     // guarded by mutex
    Creds creds;                                // guarded by mutex
    UniqueFd listener;                          // guarded by mutex
};

ChannelState& channel_state() {
    // Never destroyed: the accepting thread runs until the process ends.
    static auto* s = new ChannelState;
    return *s;
}

std::atomic<int> g_channel_open{0};

// Each relay's upstream connection (its ends and its socket's inode), with
// the process at the channel socket's other end (the host's shared connection).
struct Relayed {
    Upstream up;
    std::uint32_t pid = 0;
};
struct Peers {
    std::mutex mutex;
    std::map<std::uint64_t, Relayed> by_inode;  // by the upstream socket's inode; guarded by mutex
};
Peers& peers() {
    // Never destroyed: a relay's thread may end after the process's exit began
    // and still takes its mark out.
    static auto* p = new Peers;
    return *p;
}

bool same_upstream(const Upstream& a, const Upstream& b) {
    return a.inode == b.inode && a.relay_addr == b.relay_addr && a.relay_port == b.relay_port &&
           a.receiver_addr == b.receiver_addr && a.receiver_port == b.receiver_port;
}

// Registers the relay's upstream connection for as long as it lives.
class PeerMark {
public:
    PeerMark(int client, int up) {
        ucred cred{};
        socklen_t len = sizeof cred;
        sockaddr_in mine{}, theirs{};
        socklen_t l1 = sizeof mine, l2 = sizeof theirs;
        struct stat st{};
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return;
        if (::getsockname(up, reinterpret_cast<sockaddr*>(&mine), &l1) != 0 || mine.sin_family != AF_INET) return;
        if (::getpeername(up, reinterpret_cast<sockaddr*>(&theirs), &l2) != 0 || theirs.sin_family != AF_INET) return;
        if (::fstat(up, &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_ino == 0) return;
        m_inode = static_cast<std::uint64_t>(st.st_ino);
        const Upstream ends{.relay_addr = mine.sin_addr.s_addr,
                            .relay_port = ntohs(mine.sin_port),
                            .receiver_addr = theirs.sin_addr.s_addr,
                            .receiver_port = ntohs(theirs.sin_port),
                            .inode = m_inode};
        auto& all = peers();
        std::lock_guard lock(all.mutex);
        all.by_inode[m_inode] = Relayed{.up = ends, .pid = static_cast<std::uint32_t>(cred.pid)};
    }
    ~PeerMark() {
        if (!m_inode) return;
        auto& all = peers();
        std::lock_guard lock(all.mutex);
        all.by_inode.erase(m_inode);
    }
    PeerMark(const PeerMark&) = delete;
    PeerMark& operator=(const PeerMark&) = delete;

private:
    std::uint64_t m_inode = 0;
};

bool channel_same(std::string_view a, std::string_view b) {
    return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A side that went away ends its relay by itself: nothing to report here.
void channel_send_all(int fd, std::string_view bytes) { (void)fd_io::write_all(fd, bytes, fd_io::Sink::Socket); }

void channel_refuse(int fd, std::string_view status) {
    channel_send_all(fd, "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// The request head (through the blank line) and what followed it, or none
// when the head is too long, too slow or cut off.
std::optional<std::pair<std::string, std::string>> channel_head(int fd) {
    std::string buf;
    const auto until = Clock::now() + kHeadLimit;
    for (;;) {
        if (auto end = buf.find("\r\n\r\n"); end != std::string::npos) {
            return std::pair{buf.substr(0, end + 4), buf.substr(end + 4)};
        }
        if (buf.size() > kHeadCap) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left <= 0ms) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char chunk[8192];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        buf.append(chunk, static_cast<std::size_t>(n));
    }
}

// The head with its target replaced and "Connection: close" in place of any
// Connection header.
std::string channel_rewrite(std::string_view head, std::string_view target) {
    auto line_end = head.find("\r\n");
    std::string_view request = head.substr(0, line_end);
    auto sp1 = request.find(' ');
    auto sp2 = request.find(' ', sp1 + 1);
    std::string out = std::string(request.substr(0, sp1 + 1)) + std::string(target) + std::string(request.substr(sp2));
    out += "\r\n";
    std::string_view rest = head.substr(line_end + 2);
    while (!rest.empty()) {
        auto nl = rest.find("\r\n");
        std::string_view line = rest.substr(0, nl);
        rest = rest.substr(nl + 2);
        if (line.empty()) break;
        auto colon = line.find(':');
        if (colon != std::string_view::npos && text::lower_ascii(text::trim_ascii(line.substr(0, colon))) == "connection") {
            continue;
        }
        out.append(line).append("\r\n");
    }
    out += "Connection: close\r\n\r\n";
    return out;
}

UniqueFd channel_connect(std::uint16_t port) {
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) return {};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
    return s;
}

// Copies both ways until both sides have ended (a side's end is passed on
// as a half close).
void channel_relay(int a, int b) {
    bool a_open = true, b_open = true;
    while (a_open || b_open) {
        pollfd p[2] = {{a, static_cast<short>(a_open ? POLLIN : 0), 0}, {b, static_cast<short>(b_open ? POLLIN : 0), 0}};
        if (::poll(p, 2, 3600 * 1000) <= 0) return;
        for (int i = 0; i < 2; ++i) {
            bool& open = i == 0 ? a_open : b_open;
            if (!open || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char chunk[65536];
            ssize_t n = ::recv(p[i].fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            const int other = i == 0 ? b : a;
            if (n <= 0) {
                open = false;
                ::shutdown(other, SHUT_WR);
                if (i == 1) return;  // the receiver's answer is complete
                continue;
            }
            channel_send_all(other, std::string_view(chunk, static_cast<std::size_t>(n)));
        }
    }
}

void channel_serve(UniqueFd client) {
    auto head = channel_head(client.get());
    if (!head) return;
    std::uint16_t port;
    Creds creds;
    {
        auto& s = channel_state();
        std::lock_guard lock(s.mutex);
        port = s.port;
        creds = s.creds;
    }
    const std::string_view h = head->first;
    auto line_end = h.find("\r\n");
    std::string_view request = h.substr(0, line_end);
    auto sp1 = request.find(' ');
    auto sp2 = sp1 == std::string_view::npos ? sp1 : request.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return channel_refuse(client.get(), "400 Bad Request");
    auto target = channel_target(request.substr(sp1 + 1, sp2 - sp1 - 1), creds);
    if (!target) return channel_refuse(client.get(), "403 Forbidden");
    UniqueFd up = port ? channel_connect(port) : UniqueFd();
    if (!up.valid()) return channel_refuse(client.get(), "503 Service Unavailable");
    const PeerMark mark(client.get(), up.get());
    channel_send_all(up.get(), channel_rewrite(h, *target));
    channel_send_all(up.get(), head->second);
    channel_relay(client.get(), up.get());
}

void channel_accept(int listener) {
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(100ms);
                continue;
            }
            return;  // the listener was closed
        }
        UniqueFd client(fd);
        if (g_channel_open.load() >= kMaxConnections) {
            channel_refuse(client.get(), "503 Service Unavailable");
            continue;
        }
        ++g_channel_open;
        try {
            std::thread([c = std::move(client)]() mutable {
                channel_serve(std::move(c));
                --g_channel_open;
            }).detach();
        } catch (const std::system_error&) {
            --g_channel_open;
        }
    }
}

bool channel_token_path(std::string_view target, std::string_view prefix, std::string_view token,
                        std::string_view& rest) {
    if (!target.starts_with(prefix)) return false;
    std::string_view after = target.substr(prefix.size());
    auto end = after.find_first_of("/?");
    std::string_view given = after.substr(0, end);
    if (!channel_same(given, token)) return false;
    rest = end == std::string_view::npos ? std::string_view() : after.substr(end);
    return true;
}

}  // namespace

std::optional<std::string> channel_target(std::string_view target, const Creds& creds) {
    if (creds.remote_token.empty()) return std::nullopt;
    std::string_view rest;
    for (std::string_view kept : {"/hook/", "/permit/", "/overlap/"}) {
        if (channel_token_path(target, kept, creds.remote_token, rest)) return std::string(target);
    }
    if (channel_token_path(target, "/agent/", creds.remote_token, rest) && !creds.agent_token.empty()) {
        return "/agent/" + creds.agent_token + std::string(rest);
    }
    if (channel_token_path(target, "/mcp/", creds.remote_token, rest) && !creds.hook_token.empty()) {
        return "/mcp/" + creds.hook_token + std::string(rest);
    }
    return std::nullopt;
}

std::optional<std::string> channel_listen(const std::filesystem::path& path, std::uint16_t port, const Creds& creds) {
    auto& s = channel_state();
    std::lock_guard lock(s.mutex);
    s.port = port;
    s.creds = creds;
    if (s.path == path && s.listener.valid()) return std::nullopt;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.string().size() >= sizeof a.sun_path) return "The path of the channel socket is too long: " + path.string();
    std::strcpy(a.sun_path, path.c_str());
    UniqueFd l(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!l.valid()) return "The channel socket could not be made (" + std::string(std::strerror(errno)) + ").";
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
    if (::bind(l.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
        ::listen(l.get(), 64) != 0) {
        return "The channel socket " + path.string() + " could not listen (" + std::string(std::strerror(errno)) + ").";
    }
    const int fd = l.get();
    try {
        std::thread(channel_accept, fd).detach();
    } catch (const std::system_error&) {
        return std::string("The channel socket's thread did not start.");
    }
    s.listener = std::move(l);
    s.path = path;
    return std::nullopt;
}

std::optional<std::uint32_t> channel_peer(const Upstream& up) {
    auto& all = peers();
    std::lock_guard lock(all.mutex);
    auto it = all.by_inode.find(up.inode);
    if (it == all.by_inode.end() || !same_upstream(it->second.up, up)) return std::nullopt;
    return it->second.pid;
}

std::optional<std::filesystem::path> channel_path() {
    auto& s = channel_state();
    std::lock_guard lock(s.mutex);
    if (!s.listener.valid()) return std::nullopt;
    return s.path;
}

}  // namespace corvex::remote
