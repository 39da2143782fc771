// The process at the other end of a loopback connection to the receiver,
// found from the kernel's own tables: never from anything the client sends.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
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

// The port of an "ADDR:PORT" field of /proc/net/tcp.
std::optional<std::uint16_t> field_port(std::string_view field) {
    auto colon = field.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto v = hex_u64(field.substr(colon + 1));
    if (!v || *v > 0xFFFF) return std::nullopt;
    return static_cast<std::uint16_t>(*v);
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

// The inode of the client socket: the entry whose local port is the
// client's and whose remote port is the receiver's, owned by our uid.
std::optional<std::uint64_t> client_inode(Ports ports, const fs::path& proc_root) {
    const std::string table = read_small(proc_root / "net" / "tcp");
    const auto uid = static_cast<std::uint64_t>(::geteuid());
    for (std::string_view line : text::lines(table)) {
        auto w = words(line);
        if (w.size() < 10) continue;
        auto local = field_port(w[1]);
        auto remote = field_port(w[2]);
        if (!local || !remote || *local != ports.remote || *remote != ports.local) continue;
        auto owner = text::parse_u64(w[7]);
        auto inode = text::parse_u64(w[9]);
        if (!owner || *owner != uid || !inode || *inode == 0) continue;
        return *inode;
    }
    return std::nullopt;
}

bool holds(const fs::path& proc_root, Pid pid, const std::string& link) {
    const std::string dir = (proc_root / std::to_string(pid) / "fd").string();
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    bool found = false;
    char target[64];
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target);
        if (n == static_cast<ssize_t>(link.size()) && std::memcmp(target, link.data(), link.size()) == 0) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

}  // namespace

std::optional<Pid> peer(Ports ports, std::optional<Pid> root, const fs::path& proc_root) {
    const auto inode = client_inode(ports, proc_root);
    if (!inode) return std::nullopt;
    const std::string link = "socket:[" + std::to_string(*inode) + "]";
    const auto uid = ::geteuid();
    std::vector<Pid> holders;
    DIR* d = ::opendir(proc_root.c_str());
    if (!d) return std::nullopt;
    while (dirent* e = ::readdir(d)) {
        auto pid = text::parse_u64(e->d_name);
        if (!pid || *pid == 0 || *pid > 0xFFFFFFFFull) continue;
        // Only our own processes can hold a socket our uid owns and let us read their fds.
        struct stat st{};
        if (::fstatat(::dirfd(d), e->d_name, &st, 0) != 0 || (uid != 0 && st.st_uid != uid)) continue;
        if (holds(proc_root, static_cast<Pid>(*pid), link)) holders.push_back(static_cast<Pid>(*pid));
    }
    ::closedir(d);
    if (holders.empty()) return std::nullopt;
    std::sort(holders.begin(), holders.end());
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

std::optional<Pid> connection_pid(Ports ports, std::string_view session, World& world) {
    if (auto relayed = remote::channel_peer(ports.remote)) return relayed;
    const std::string s(text::trim_ascii(session));
    std::optional<Pid> root = session_ok(s) ? world.local_root(s) : std::nullopt;
    return peer(ports, root);
}

}  // namespace corvex::caller
