#include "companion/daemon_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <limits>
#include <csignal>
#include <string_view>

#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "platform/procs.hpp"

namespace corvex::own_daemon {

namespace {

bool pid_in_range(Pid pid) { return pid != 0 && pid <= static_cast<Pid>(INT_MAX); }

// Reads at most `limit` + 1 bytes of `fd`; none on a read error or when the
// file holds more than `limit` bytes.
std::optional<std::string> read_at_most(int fd, std::size_t limit) {
    std::string out;
    out.resize(limit + 1);
    std::size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > limit) return std::nullopt;
    out.resize(got);
    return out;
}

}  // namespace

std::optional<Pid> parse_pid(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        if (!text::is_ascii_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<Pid>::max()) return std::nullopt;
    }
    if (value < 2) return std::nullopt;
    return static_cast<Pid>(value);
}

std::optional<Pid> read_pid(const fs::path& folder) {
    auto bytes = read_owned(folder, "daemon.pid", kPidFileLimit);
    if (!bytes || !utf8::valid(*bytes)) return std::nullopt;
    return parse_pid(utf8::trim(*bytes));
}

std::optional<std::string> read_owned(const fs::path& folder, std::string_view name, std::size_t limit) {
    const fs::path path = folder / name;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (static_cast<std::uint64_t>(st.st_size) > limit) return std::nullopt;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::nullopt;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (static_cast<std::uint64_t>(st.st_size) > limit) return std::nullopt;
    return read_at_most(fd.get(), limit);
}

std::optional<std::string> started(Pid pid, const fs::path& proc_root) {
    if (!pid_in_range(pid)) return std::nullopt;
    auto stat_text = read_owned(proc_root / std::to_string(pid), "stat", 4096);
    if (!stat_text) return std::nullopt;
    // The command name in parentheses may hold anything, ")" included.
    auto close = stat_text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*stat_text).substr(close + 1);
    // Field 3 (the state) is the first word after it, field 22 the twentieth.
    std::string_view fields[20];
    std::size_t n = 0;
    for (std::size_t i = 0; i < rest.size() && n < 20;) {
        while (i < rest.size() && text::is_ascii_space(rest[i])) ++i;
        std::size_t j = i;
        while (j < rest.size() && !text::is_ascii_space(rest[j])) ++j;
        if (j > i) fields[n++] = rest.substr(i, j - i);
        i = j;
    }
    if (n < 20 || fields[0] == "Z" || fields[0] == "X") return std::nullopt;
    if (fields[19] == "0") return std::nullopt;
    return std::string(fields[19]);
}

std::optional<Seen> seen(Pid pid, const fs::path& proc_root) {
    auto start = started(pid, proc_root);
    if (!start) return std::nullopt;
    auto command = procs::command_line(pid, proc_root);
    if (!command) return std::nullopt;
    return Seen{.start = std::move(*start), .command = std::move(*command)};
}

std::optional<Process> Process::open(Pid pid) {
    if (!pid_in_range(pid)) return std::nullopt;
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0) return std::nullopt;
    return Process(pid, UniqueFd(fd));
}

std::optional<Seen> Process::seen() const {
    auto facts = own_daemon::seen(m_pid);
    // Facts read after the held process ended may be a new owner's.
    if (!signal(0)) return std::nullopt;
    return facts;
}

bool Process::created() const {
    auto start = started(m_pid);
    return start && signal(0);
}

bool Process::signal(int sig) const {
    return ::syscall(SYS_pidfd_send_signal, m_fd.get(), sig, nullptr, 0) == 0;
}

bool Process::terminate() const { return signal(SIGKILL); }

std::optional<Snap> announced(const fs::path& folder) {
    auto pid = read_pid(folder);
    if (!pid) return std::nullopt;
    auto process = Process::open(*pid);
    if (!process) return std::nullopt;
    auto facts = process->seen();
    if (!facts) return std::nullopt;
    return Snap{.folder = folder, .pid = *pid, .seen = std::move(*facts)};
}

std::vector<Snap> look(const std::vector<fs::path>& folders) {
    std::vector<Snap> out;
    for (const auto& folder : folders) {
        if (auto snap = announced(folder)) out.push_back(std::move(*snap));
    }
    return out;
}

}  // namespace corvex::own_daemon
