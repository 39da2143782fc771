#include "platform/procs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <fstream>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

namespace corvex::procs {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxCommandLine = 1 << 20;
constexpr size_t kMaxChain = 64;
// The kernel keeps 15 characters of a program's name.
constexpr size_t kShortNameLen = 15;

// Reads a small /proc file whole; none when it cannot be read or exceeds `limit`.
std::optional<std::string> read_small(const fs::path& path, size_t limit = 64 * 1024) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > limit) return std::nullopt;
    }
    return out;
}

template <class T>
std::optional<T> parse_number(std::string_view s) {
    T v{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// The fields of /proc/<pid>/stat that this module uses.
struct Stat {
    std::string comm;
    char state = '?';
    Pid ppid = 0;
    std::uint64_t start_ticks = 0;
};

std::optional<Stat> read_stat(const fs::path& proc_root, Pid pid) {
    auto text = read_small(proc_root / std::to_string(pid) / "stat");
    if (!text) return std::nullopt;
    // The name sits in parentheses and may itself hold spaces and ')'.
    auto open = text->find('(');
    auto close = text->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    Stat st;
    st.comm = text->substr(open + 1, close - open - 1);
    std::vector<std::string_view> fields;
    std::string_view rest(*text);
    rest.remove_prefix(close + 1);
    while (!rest.empty()) {
        auto b = rest.find_first_not_of(" \n");
        if (b == std::string_view::npos) break;
        rest.remove_prefix(b);
        auto e = rest.find_first_of(" \n");
        fields.push_back(rest.substr(0, e));
        if (e == std::string_view::npos) break;
        rest.remove_prefix(e);
    }
    // fields[0] is the state (field 3 of stat), fields[1] the parent (4),
    // fields[19] the start time in clock ticks after boot (22).
    if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
    auto ppid = parse_number<Pid>(fields[1]);
    auto start = parse_number<std::uint64_t>(fields[19]);
    if (!ppid || !start) return std::nullopt;
    st.state = fields[0][0];
    st.ppid = *ppid;
    st.start_ticks = *start;
    return st;
}

// Boot time in seconds since 1970, from the "btime" line of /proc/stat.
std::optional<std::uint64_t> boot_time(const fs::path& proc_root) {
    auto text = read_small(proc_root / "stat", 1 << 20);
    if (!text) return std::nullopt;
    std::string_view s(*text);
    for (size_t pos = 0; pos < s.size();) {
        auto end = s.find('\n', pos);
        auto line = s.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (line.starts_with("btime ")) return parse_number<std::uint64_t>(line.substr(6));
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    return std::nullopt;
}

std::uint64_t clock_ticks() {
    long hz = ::sysconf(_SC_CLK_TCK);
    return hz > 0 ? static_cast<std::uint64_t>(hz) : 100;
}

std::optional<std::uint64_t> start_of(const Stat& st, std::optional<std::uint64_t> btime) {
    if (!btime) return std::nullopt;
    return *btime + st.start_ticks / clock_ticks();
}

// A name the kernel cut short is completed from the executable's path, when
// that path can be read and begins with the short name.
std::string exe_name(const fs::path& proc_root, Pid pid, const std::string& comm) {
    if (comm.size() < kShortNameLen) return comm;
    std::error_code ec;
    fs::path target = fs::read_symlink(proc_root / std::to_string(pid) / "exe", ec);
    if (ec) return comm;
    std::string name = target.filename().string();
    if (name.starts_with(comm)) return name;
    return comm;
}

// Calls `fn(pid)` for every process folder of the proc root, in listing order.
void for_each_pid(const fs::path& proc_root, const std::function<void(Pid)>& fn) {
    DIR* dir = ::opendir(proc_root.c_str());
    if (!dir) return;
    while (dirent* e = ::readdir(dir)) {
        if (auto pid = parse_number<Pid>(e->d_name)) fn(*pid);
    }
    ::closedir(dir);
}

std::uint64_t now_seconds() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
    return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

bool in_pid_range(Pid pid) { return pid > 0 && pid <= static_cast<Pid>(INT_MAX); }

}  // namespace

std::vector<Entry> snapshot(const fs::path& proc_root) {
    std::vector<Entry> out;
    for_each_pid(proc_root, [&](Pid pid) {
        auto st = read_stat(proc_root, pid);
        if (!st) return;  // ended while we listed
        out.push_back(Entry{utf8::lossy(exe_name(proc_root, pid, st->comm)), pid, st->ppid});
    });
    return out;
}

std::vector<Pair> pairs(const fs::path& proc_root) {
    std::vector<Pair> out;
    for_each_pid(proc_root, [&](Pid pid) {
        if (auto st = read_stat(proc_root, pid)) out.push_back(Pair{pid, st->ppid});
    });
    return out;
}

std::vector<Row> rows(const fs::path& proc_root) { return rows_at(proc_root, now_seconds()); }

std::vector<Row> rows_at(const fs::path& proc_root, std::uint64_t now) {
    auto btime = boot_time(proc_root);
    std::vector<Row> out;
    for_each_pid(proc_root, [&](Pid pid) {
        auto st = read_stat(proc_root, pid);
        if (!st) return;
        Row row{pid, st->ppid, std::nullopt};
        if (auto start = start_of(*st, btime)) row.age = *start > now ? 0 : now - *start;
        out.push_back(row);
    });
    return out;
}

std::optional<Pid> parent_of(const std::vector<Pair>& pairs, Pid pid) {
    for (const auto& p : pairs) {
        if (p.pid == pid) return p.ppid;
    }
    return std::nullopt;
}

std::optional<Pid> parent(Pid pid, const fs::path& proc_root) {
    auto st = read_stat(proc_root, pid);
    if (!st) return std::nullopt;
    return st->ppid;
}

std::optional<std::uint64_t> started(Pid pid, const fs::path& proc_root) {
    auto st = read_stat(proc_root, pid);
    if (!st) return std::nullopt;
    return start_of(*st, boot_time(proc_root));
}

bool alive(Pid pid) {
    if (!in_pid_range(pid)) return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) {
        // ESRCH: gone. Any other answer cannot settle it, so it counts as alive.
        return errno != ESRCH;
    }
    // An ended process that nobody reaped yet still answers kill(2).
    auto st = read_stat(kProcRoot, pid);
    return !(st && (st->state == 'Z' || st->state == 'X'));
}

std::optional<std::string> command_line(Pid pid, const fs::path& proc_root) {
    auto raw = read_small(proc_root / std::to_string(pid) / "cmdline", kMaxCommandLine);
    if (!raw || raw->empty()) return std::nullopt;
    if (raw->back() == '\0') raw->pop_back();
    for (char& c : *raw) {
        if (c == '\0') c = ' ';
    }
    return utf8::lossy(*raw);
}

std::optional<std::vector<std::string>> arguments(Pid pid, const fs::path& proc_root) {
    auto raw = read_small(proc_root / std::to_string(pid) / "cmdline", kMaxCommandLine);
    if (!raw || raw->empty()) return std::nullopt;
    // Each argument ends in a NUL; a process that rewrote its title may leave
    // the last one unterminated.
    if (raw->back() == '\0') raw->pop_back();
    std::vector<std::string> out;
    std::string_view rest(*raw);
    for (;;) {
        auto end = rest.find('\0');
        out.push_back(utf8::lossy(rest.substr(0, end)));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return out;
}

std::vector<Pid> foreground_chain(const std::vector<Pair>& pairs, Pid shell) {
    std::unordered_map<Pid, std::vector<Pid>> children;
    for (const auto& p : pairs) {
        if (p.pid != p.ppid) children[p.ppid].push_back(p.pid);
    }
    std::unordered_set<Pid> visited{shell};
    std::vector<Pid> path, best;
    std::function<void(Pid)> walk = [&](Pid at) {
        if (!path.empty() && path.size() >= best.size()) best = path;
        if (path.size() >= kMaxChain) return;
        auto it = children.find(at);
        if (it == children.end()) return;
        for (Pid child : it->second) {
            if (!visited.insert(child).second) continue;
            path.push_back(child);
            walk(child);
            path.pop_back();
        }
    };
    walk(shell);
    return best;
}

}  // namespace corvex::procs
