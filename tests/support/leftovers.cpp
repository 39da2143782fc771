#include "support/leftovers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace corvex::test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A process's /proc file, or nothing once the process has gone. It can end
// between the open and the read, which then fails with ESRCH: read through a
// stream's buffer iterator, that failure was thrown out of a test's teardown.
std::string read_all(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n < 0) out.clear();
            break;
        }
    }
    ::close(fd);
    return out;
}

bool alive(pid_t pid) {
    // A zombie has ended; only its parent's wait is missing.
    const std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (stat.empty() || close == std::string::npos || close + 2 >= stat.size()) return false;
    return stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

pid_t parent_of(pid_t pid) {
    const std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    // After ") " come the state and then the parent's id.
    const auto space = stat.find(' ', close + 2);
    if (space == std::string::npos) return 0;
    return static_cast<pid_t>(std::atol(stat.c_str() + space + 1));
}

void end_all(const std::string& tree, std::vector<pid_t> pids) {
    for (int sig : {SIGTERM, SIGKILL}) {
        for (pid_t pid : pids) ::kill(pid, sig);
        for (auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until;) {
            const auto now = processes_of(tree);
            std::erase_if(pids, [&](pid_t pid) {
                return std::none_of(now.begin(), now.end(), [&](const LeftProcess& p) { return p.pid == pid; });
            });
            if (pids.empty()) return;
            std::this_thread::sleep_for(20ms);
        }
    }
}

}  // namespace

std::vector<LeftProcess> processes_of(const std::string& tree) {
    std::vector<LeftProcess> out;
    if (tree.empty()) return out;
    const pid_t self = ::getpid();
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == self) continue;
        if (read_all(it->path() / "environ").find(tree) == std::string::npos) continue;
        if (!alive(pid)) continue;
        std::string command = read_all(it->path() / "cmdline");
        std::replace(command.begin(), command.end(), '\0', ' ');
        while (!command.empty() && command.back() == ' ') command.pop_back();
        out.push_back({pid, std::move(command)});
    }
    return out;
}

std::size_t end_matching(const std::string& tree, const std::string& needle) {
    const auto all = processes_of(tree);
    std::vector<pid_t> chosen;
    for (const auto& p : all)
        if (p.command.find(needle) != std::string::npos) chosen.push_back(p.pid);
    const std::size_t found = chosen.size();
    // Their descendants within the tree (a shell's sleep, a pipe's writer).
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& p : all) {
            if (std::find(chosen.begin(), chosen.end(), p.pid) != chosen.end()) continue;
            if (std::find(chosen.begin(), chosen.end(), parent_of(p.pid)) != chosen.end()) {
                chosen.push_back(p.pid);
                grew = true;
            }
        }
    }
    end_all(tree, chosen);
    return found;
}

std::size_t end_all_of(const std::string& tree) {
    std::size_t ended = 0;
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (int quiet = 0; quiet < 2 && std::chrono::steady_clock::now() < until;) {
        const auto all = processes_of(tree);
        if (all.empty()) {
            ++quiet;
            std::this_thread::sleep_for(100ms);
            continue;
        }
        quiet = 0;
        std::vector<pid_t> pids;
        for (const auto& p : all) pids.push_back(p.pid);
        ended += pids.size();
        end_all(tree, pids);
    }
    return ended;
}

std::vector<LeftProcess> end_left_behind(const std::string& tree, std::chrono::milliseconds grace) {
    auto left = processes_of(tree);
    for (auto until = std::chrono::steady_clock::now() + grace;
         !left.empty() && std::chrono::steady_clock::now() < until; left = processes_of(tree))
        std::this_thread::sleep_for(20ms);
    std::vector<pid_t> pids;
    for (const auto& p : left) pids.push_back(p.pid);
    end_all(tree, pids);
    return left;
}

bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    const int n = ::poll(&p, 1, static_cast<int>(limit.count()));
    ::close(fd);
    return n == 1;
}

}  // namespace corvex::test
