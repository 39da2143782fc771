#include "companion/daemon_check.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <string_view>

#include "base/text.hpp"
#include "companion/own_daemon.hpp"
#include "platform/procs.hpp"

namespace corvex::own_daemon {

namespace {

bool pid_in_range(Pid pid) { return pid != 0 && pid <= static_cast<Pid>(INT_MAX); }

}  // namespace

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
