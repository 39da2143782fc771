#include "platform/agent_jobs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <set>
#include <thread>

#include "base/random_token.hpp"
#include "base/unique_fd.hpp"

namespace corvex::agent_jobs {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Long enough for a killed process to be gone, short enough that a Stop
// that ends a job answers at once.
constexpr auto kLookAgain = 5ms;

// The environment a process started with; empty for an ended process, one
// this user may not read, or one that has gone meanwhile.
std::string environ_of(const fs::path& proc_root, procs::Pid pid) {
    const fs::path path = proc_root / std::to_string(pid) / "environ";
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return {};
    std::string out;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

bool carries_one(std::string_view environ, const std::vector<std::string>& marks) {
    for (const auto& mark : marks)
        if (environ_carries(environ, mark)) return true;
    return false;
}

std::vector<procs::Pid> listed(const fs::path& proc_root) {
    std::vector<procs::Pid> out;
    DIR* dir = ::opendir(proc_root.c_str());
    if (!dir) return out;
    while (const dirent* e = ::readdir(dir)) {
        procs::Pid pid = 0;
        const std::string_view name(e->d_name);
        auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (ec == std::errc() && end == name.data() + name.size() && pid > 1) out.push_back(pid);
    }
    ::closedir(dir);
    return out;
}

// Held by a process descriptor between the look and the signal, so that an
// id the system handed to another process meanwhile is left alone.
void kill_if_carrying(procs::Pid pid, const std::vector<std::string>& marks) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (pidfd < 0) {
        if (errno != ENOSYS) return;  // gone
        if (carries_one(environ_of(procs::kProcRoot, pid), marks)) ::kill(static_cast<pid_t>(pid), SIGKILL);
        return;
    }
    UniqueFd held(pidfd);
    if (carries_one(environ_of(procs::kProcRoot, pid), marks))
        (void)::syscall(SYS_pidfd_send_signal, held.get(), SIGKILL, nullptr, 0);
}

std::mutex g_lock;
std::set<std::string>& marks_out() {
    static std::set<std::string> out;
    return out;
}

}  // namespace

std::string new_mark() { return random_token(16); }

bool environ_carries(std::string_view environ, std::string_view mark) {
    if (mark.empty()) return false;
    while (!environ.empty()) {
        const auto nul = environ.find('\0');
        const std::string_view entry = environ.substr(0, nul);
        if (entry.size() == kVariable.size() + 1 + mark.size() && entry.starts_with(kVariable) &&
            entry[kVariable.size()] == '=' && entry.ends_with(mark))
            return true;
        if (nul == std::string_view::npos) break;
        environ.remove_prefix(nul + 1);
    }
    return false;
}

std::vector<procs::Pid> carrying(const std::vector<std::string>& marks, const fs::path& proc_root) {
    std::vector<procs::Pid> out;
    if (marks.empty()) return out;
    const auto self = static_cast<procs::Pid>(::getpid());
    for (procs::Pid pid : listed(proc_root)) {
        // An ended process has no environment left to read.
        if (pid != self && carries_one(environ_of(proc_root, pid), marks)) out.push_back(pid);
    }
    return out;
}

std::size_t end(const std::vector<std::string>& marks, std::chrono::steady_clock::time_point deadline) {
    if (marks.empty()) return 0;
    for (;;) {
        const auto found = carrying(marks);
        if (found.empty()) return 0;
        for (procs::Pid pid : found) kill_if_carrying(pid, marks);
        if (std::chrono::steady_clock::now() >= deadline) return found.size();
        std::this_thread::sleep_for(kLookAgain);
    }
}

void remember(const std::string& mark) {
    std::lock_guard guard(g_lock);
    marks_out().insert(mark);
}

void forget(const std::string& mark) {
    std::lock_guard guard(g_lock);
    marks_out().erase(mark);
}

std::vector<std::string> remembered() {
    std::lock_guard guard(g_lock);
    return {marks_out().begin(), marks_out().end()};
}

}  // namespace corvex::agent_jobs
