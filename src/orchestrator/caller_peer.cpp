// The process at the other end of a loopback connection to the receiver,
// found from the kernel's own tables: never from anything the client sends.
#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "orchestrator/caller.hpp"
#include "remote/channel.hpp"

namespace corvex::caller {
namespace {

namespace fs = std::filesystem;

std::optional<std::uint64_t> hex_u64(std::string_view s) {
    if (s.empty() || s.size() > 16) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else return std::nullopt;
        v = v * 16 + static_cast<std::uint64_t>(d);
    }
    return v;
}

// An "ADDR:PORT" field of /proc/net/tcp: the address as the kernel prints
// it (the bytes of the network-order value read as one host-order number,
// so it compares equal to `in_addr::s_addr`) and the port.
std::optional<End> field_end(std::string_view field) {
    auto colon = field.find(':');
    if (colon != 8) return std::nullopt;  // IPv4 only: eight hexadecimal digits
    auto addr = hex_u64(field.substr(0, colon));
    auto port = hex_u64(field.substr(colon + 1));
    if (!addr || !port || *port > 0xFFFF) return std::nullopt;
    return End{.addr = static_cast<std::uint32_t>(*addr), .port = static_cast<std::uint16_t>(*port)};
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        std::size_t j = i;
        while (j < line.size() && line[j] != ' ') ++j;
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

std::string read_small(const fs::path& path) {
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > (64u << 20)) break;
    }
    ::close(fd);
    return out;
}

// The kernel's socket table asked for the one socket whose own end is
// `source` and whose far end is `dest`. Reading /proc/net/tcp instead costs
// a line per socket, and a busy client leaves thousands of closed ones
// lingering there. nullopt: not found this way (no netlink, not ours, a
// socket without an inode): the caller then reads the table.
std::optional<std::uint64_t> diag_inode(End source, End dest) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::nullopt;
    struct {
        nlmsghdr head;
        inet_diag_req_v2 req;
    } ask{};
    ask.head.nlmsg_len = sizeof ask;
    ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.head.nlmsg_flags = NLM_F_REQUEST;
    ask.req.sdiag_family = AF_INET;
    ask.req.sdiag_protocol = IPPROTO_TCP;
    ask.req.idiag_states = ~0U;
    ask.req.id.idiag_sport = htons(source.port);
    ask.req.id.idiag_dport = htons(dest.port);
    ask.req.id.idiag_src[0] = source.addr;
    ask.req.id.idiag_dst[0] = dest.addr;
    ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<std::uint64_t> found;
    timeval limit{.tv_sec = 1, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof ask)) {
        alignas(nlmsghdr) char buf[8192];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            constexpr std::size_t kHead = NLMSG_ALIGN(sizeof(nlmsghdr));
            const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
            const auto got = static_cast<std::size_t>(n);
            if (got >= kHead + sizeof(inet_diag_msg) && h->nlmsg_len <= got &&
                h->nlmsg_len >= kHead + sizeof(inet_diag_msg) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
                const auto* msg = reinterpret_cast<const inet_diag_msg*>(buf + kHead);
                // The answer must be the socket asked for, whole: both ends.
                const bool same = msg->id.idiag_src[0] == source.addr && msg->id.idiag_dst[0] == dest.addr &&
                                  ntohs(msg->id.idiag_sport) == source.port && ntohs(msg->id.idiag_dport) == dest.port;
                if (same && msg->idiag_uid == ::geteuid() && msg->idiag_inode != 0) found = msg->idiag_inode;
            }
        }
    }
    ::close(fd);
    return found;
}

// The inode of the socket whose own end is `source` and whose far end is
// `dest`, owned by our uid: over netlink when `proc_root` is the real one,
// else (or when that finds nothing) from the table's line with both ends.
std::optional<std::uint64_t> socket_inode(End source, End dest, const fs::path& proc_root) {
    if (proc_root == "/proc") {
        if (auto asked = diag_inode(source, dest)) return asked;
    }
    const std::string table = read_small(proc_root / "net" / "tcp");
    const auto uid = static_cast<std::uint64_t>(::geteuid());
    for (std::string_view line : text::lines(table)) {
        auto w = words(line);
        if (w.size() < 10) continue;
        auto local = field_end(w[1]);
        auto remote = field_end(w[2]);
        if (!local || !remote || *local != source || *remote != dest) continue;
        auto owner = text::parse_u64(w[7]);
        auto inode = text::parse_u64(w[9]);
        if (!owner || *owner != uid || !inode || *inode == 0) continue;
        return *inode;
    }
    return std::nullopt;
}

// The inode of the client socket of the connection `ends`: only for a
// client at 127.0.0.1 talking to the receiver at 127.0.0.1, and only while
// the server's socket with those ends is the accepted one (`ends.inode`).
std::optional<std::uint64_t> client_inode(const Ends& ends, const fs::path& proc_root) {
    const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
    if (ends.local.addr != loopback || ends.remote.addr != loopback || ends.local.port == 0 || ends.remote.port == 0)
        return std::nullopt;
    if (ends.inode != 0 && socket_inode(ends.local, ends.remote, proc_root) != ends.inode) return std::nullopt;
    return socket_inode(ends.remote, ends.local, proc_root);
}

// Whether the process holds the socket: one open, a listing and a readlink
// per descriptor, on the raw calls (no per-directory allocation or stat).
bool holds_at(int proc_fd, Pid pid, const std::string& link) {
    char dir[32];
    std::snprintf(dir, sizeof dir, "%u/fd", static_cast<unsigned>(pid));
    // Another user's descriptors cannot be opened: that is the ownership check.
    const int fd = ::openat(proc_fd, dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    alignas(8) char buf[16384];
    char target[64];
    bool found = false;
    for (;;) {
        const long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n <= 0) break;
        for (long off = 0; off < n && !found;) {
            const auto* e = reinterpret_cast<const struct dirent64*>(buf + off);
            off += e->d_reclen;
            if (e->d_name[0] == '.') continue;
            const ssize_t len = ::readlinkat(fd, e->d_name, target, sizeof target);
            found = len == static_cast<ssize_t>(link.size()) && std::memcmp(target, link.data(), link.size()) == 0;
        }
        if (found) break;
    }
    ::close(fd);
    return found;
}

bool holds(const fs::path& proc_root, Pid pid, const std::string& link) {
    const int proc_fd = ::open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0) return false;
    const bool found = holds_at(proc_fd, pid, link);
    ::close(proc_fd);
    return found;
}

std::vector<Pid> process_ids(const fs::path& proc_root) {
    std::vector<Pid> out;
    DIR* d = ::opendir(proc_root.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        auto pid = text::parse_u64(e->d_name);
        if (pid && *pid != 0 && *pid <= 0xFFFFFFFFull) out.push_back(static_cast<Pid>(*pid));
    }
    ::closedir(d);
    return out;
}

// Every process holding the socket. A long process list is split over a few
// threads, all joined before this returns: the walk is a call per descriptor
// of every process, and a person may run thousands of them.
std::vector<Pid> holders_of(const fs::path& proc_root, const std::string& link) {
    const std::vector<Pid> pids = process_ids(proc_root);
    const int proc_fd = ::open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0) return {};
    constexpr std::size_t kPerThread = 128;
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t parts = std::clamp<std::size_t>(pids.size() / kPerThread, 1, std::min<std::size_t>(cores, 4));
    std::vector<std::vector<Pid>> found(parts);
    const auto walk = [&](std::size_t part) {
        for (std::size_t i = part; i < pids.size(); i += parts)
            if (holds_at(proc_fd, pids[i], link)) found[part].push_back(pids[i]);
    };
    {
        std::vector<std::jthread> threads;
        for (std::size_t part = 1; part < parts; ++part) {
            try {
                threads.emplace_back(walk, part);
            } catch (const std::system_error&) {
                walk(part);  // no thread to be had: walk that part here
            }
        }
        walk(0);
    }
    ::close(proc_fd);
    std::vector<Pid> out;
    for (auto& part : found) out.insert(out.end(), part.begin(), part.end());
    std::sort(out.begin(), out.end());
    return out;
}

// The holder of the socket of inode `inode`, chosen as `peer` says.
std::optional<Pid> holder(std::uint64_t inode, std::optional<Pid> root, const fs::path& proc_root) {
    const std::string link = "socket:[" + std::to_string(inode) + "]";
    const std::vector<Pid> holders = holders_of(proc_root, link);
    if (holders.empty()) return std::nullopt;
    if (holders.size() > 1) {
        if (!root) return std::nullopt;
        for (Pid h : holders)
            if (!descends_in(h, *root, proc_root)) return std::nullopt;
    }
    const Pid chosen = holders.front();
    // The id may have been reused during the walk: it must still hold the socket.
    if (!holds(proc_root, chosen, link)) return std::nullopt;
    return chosen;
}

}  // namespace

Ends ends_of(int fd) {
    Ends out;
    sockaddr_in local{}, remote{};
    socklen_t l1 = sizeof local, l2 = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l1) == 0 && local.sin_family == AF_INET)
        out.local = End{.addr = local.sin_addr.s_addr, .port = ntohs(local.sin_port)};
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &l2) == 0 && remote.sin_family == AF_INET)
        out.remote = End{.addr = remote.sin_addr.s_addr, .port = ntohs(remote.sin_port)};
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) out.inode = static_cast<std::uint64_t>(st.st_ino);
    return out;
}

std::optional<Pid> peer(const Ends& ends, std::optional<Pid> root, const fs::path& proc_root) {
    const auto inode = client_inode(ends, proc_root);
    if (!inode) return std::nullopt;
    return holder(*inode, root, proc_root);
}

std::optional<Pid> connection_pid(const Ends& ends, std::string_view session, World& world) {
    const auto inode = client_inode(ends, "/proc");
    if (!inode) return std::nullopt;
    // The relay's own upstream socket, matched whole: its ends and its inode.
    if (auto relayed = remote::channel_peer({.relay_addr = ends.remote.addr,
                                             .relay_port = ends.remote.port,
                                             .receiver_addr = ends.local.addr,
                                             .receiver_port = ends.local.port,
                                             .inode = *inode}))
        return relayed;
    const std::string s(text::trim_ascii(session));
    std::optional<Pid> root = session_ok(s) ? world.local_root(s) : std::nullopt;
    return holder(*inode, root, "/proc");
}

}  // namespace corvex::caller
