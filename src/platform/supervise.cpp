#include "platform/supervise.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "base/unique_fd.hpp"
#include "platform/procs.hpp"

namespace corvex::supervise {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The whole end stays inside the 3 s the app gives a Stop or the quit.
constexpr auto kEndLimit = 2500ms;
// Without a pidfd (a kernel before 5.3) the app's end is seen by polling.
constexpr auto kParentPoll = 200ms;
constexpr auto kKillPoll = 5ms;

std::mutex g_lock;

// The write end of the supervisor's wake-up pipe.
int g_wake = -1;

void on_signal(int sig) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(sig);
    (void)!::write(g_wake, &byte, 1);
    errno = saved;
}
std::optional<fs::path>& chosen() {
    static std::optional<fs::path> program;
    return program;
}

class Supervisor {
public:
    Supervisor(pid_t app, int wake, int app_fd) : m_app(app), m_wake(wake), m_app_fd(app_fd) {}

    int run(process::Child agent) {
        m_agent.emplace(std::move(agent));
        bool end = false;
        while (!end) end = wait_for_something(-1);
        end_family();
        return relay();
    }

private:
    // Whether the run is to end: told so, the app gone, or the agent ended.
    bool wait_for_something(int timeout_ms) {
        pollfd fds[2] = {{m_wake, POLLIN, 0}, {m_app_fd, POLLIN, 0}};
        // Once ending, the app's end (readable from then on) is no news.
        const nfds_t n = m_app_fd >= 0 && !m_ending ? 2 : 1;
        if (m_app_fd < 0 && timeout_ms < 0) timeout_ms = static_cast<int>(kParentPoll.count());
        const int r = ::poll(fds, n, timeout_ms);
        bool end = false;
        if (r > 0 && (fds[0].revents & POLLIN)) end = read_signals();
        if (n == 2 && r > 0 && fds[1].revents) end = true;
        if (m_app_fd < 0 && ::getppid() != m_app) end = true;
        reap();
        return end || !m_agent->running();
    }

    bool read_signals() {
        bool end = false;
        unsigned char got[64];
        for (;;) {
            const ssize_t n = ::read(m_wake, got, sizeof got);
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; ++i) end = end || got[i] != SIGCHLD;
        }
        return end;
    }

    // Collects every child that has ended; the agent through its handle, so
    // that its status is kept. False once no child at all is left.
    bool reap() {
        for (;;) {
            siginfo_t info{};
            if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0) return errno == EINTR;
            if (info.si_pid == 0) return true;
            if (info.si_pid == m_agent->pid() && m_agent->running()) {
                (void)m_agent->try_wait();
            } else {
                int status = 0;
                (void)::waitpid(info.si_pid, &status, WNOHANG);
            }
        }
    }

    bool any_child() {
        siginfo_t info{};
        return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
    }

    // Every process below this one, found afresh: orphans come back here,
    // so the tree holds the whole run.
    std::vector<pid_t> family() {
        const auto table = procs::pairs();
        std::set<procs::Pid> in{static_cast<procs::Pid>(::getpid())};
        for (bool grew = true; grew;) {
            grew = false;
            for (const auto& p : table)
                if (in.contains(p.ppid) && in.insert(p.pid).second) grew = true;
        }
        in.erase(static_cast<procs::Pid>(::getpid()));
        return {in.begin(), in.end()};
    }

    void signal_all(int sig) {
        for (pid_t pid : family()) ::kill(pid, sig);
    }

    void end_family() {
        m_ending = true;
        const auto start = Clock::now();
        // The agent's own tree ends by force at once; the jobs that left it
        // (a server, a database) get the chance to end in order.
        if (m_agent->running()) m_agent->signal_group(SIGKILL);
        signal_all(SIGTERM);
        // Counted from the TERMs, not from before the process table was read:
        // on a loaded machine that read alone can take most of the grace.
        const auto grace_end = Clock::now() + kGrace;
        while (reap() && any_child() && Clock::now() < grace_end) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(grace_end - Clock::now());
            (void)wait_for_something(static_cast<int>(std::max<long>(1, left.count())));
        }
        const auto limit = start + kEndLimit;
        // A process started meanwhile by one being ended is family too: look
        // again until nothing is left to reap.
        while (reap() && any_child() && Clock::now() < limit) {
            signal_all(SIGKILL);
            (void)wait_for_something(static_cast<int>(kKillPoll.count()));
        }
    }

    int relay() {
        // An agent that could not be ended (held in the kernel) is left; the
        // exit then says nothing of its own.
        if (m_agent->running()) (void)m_agent->try_wait();
        const auto status = m_agent->status().value_or(process::ExitStatus{.code = 1, .signal = 0});
        if (status.signal == 0) return status.code < 0 ? 1 : status.code;
        // Ends as the agent did; no core file of the supervisor's own.
        const rlimit none{0, 0};
        (void)::setrlimit(RLIMIT_CORE, &none);
        ::signal(status.signal, SIG_DFL);
        ::raise(status.signal);
        return 128 + status.signal;
    }

    pid_t m_app;
    bool m_ending = false;
    int m_wake;
    int m_app_fd;
    std::optional<process::Child> m_agent;
};

std::optional<pid_t> parse_pid(const std::string& text) {
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (ec != std::errc() || end != text.data() + text.size() || pid <= 1) return std::nullopt;
    return pid;
}

}  // namespace

int main(const std::vector<std::string>& args) {
    if (args.size() < 2) {
        std::fputs("usage: corvex-workspace supervise APP-PID PROGRAM [ARGUMENT...]\n", stderr);
        return 2;
    }
    const auto app = parse_pid(args[0]);
    if (!app) {
        std::fprintf(stderr, "supervise: %s is not a process id\n", args[0].c_str());
        return 2;
    }
    // Its own group, however it was started, so that no end of another
    // group ends it before its family.
    if (::getpgrp() != ::getpid()) (void)::setpgid(0, 0);
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
        std::perror("supervise: PR_SET_CHILD_SUBREAPER");
        return 127;
    }
    // Signals reach the loop through a pipe: the executable's libraries run
    // threads of their own from its start, so a blocked signal read from a
    // signalfd would go to one of them and end the process unhandled.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("supervise: pipe2");
        return 127;
    }
    UniqueFd wake_read(ends[0]);
    UniqueFd wake_write(ends[1]);
    g_wake = wake_write.get();
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        struct sigaction action{};
        action.sa_handler = on_signal;
        action.sa_flags = SA_RESTART | (sig == SIGCHLD ? SA_NOCLDSTOP : 0);
        sigemptyset(&action.sa_mask);
        ::sigaction(sig, &action, nullptr);
    }
    // The app's pidfd is read as the app's end, whatever ended it; the check
    // of the parent after it proves the descriptor is the app's.
    UniqueFd app_fd(static_cast<int>(::syscall(SYS_pidfd_open, *app, 0)));
    if (!app_fd && errno != ENOSYS) return 1;
    if (::getppid() != *app) return 1;

    process::Command command(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
    command.in = process::Stdio::inherit();
    command.out = process::Stdio::inherit();
    command.err = process::Stdio::inherit();
    command.group = process::Group::NewGroup;
    auto started = process::Child::start(std::move(command));
    if (!started) {
        std::fprintf(stderr, "%s: %s\n", args[1].c_str(), started.error().message.c_str());
        return 127;
    }
    // No copy of the agent's streams stays here: the app's readers see their
    // end when the agent's family is done with them.
    if (UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC)); null)
        for (int fd = 0; fd < 3; ++fd) (void)::dup2(null.get(), fd);
    Supervisor supervisor(*app, wake_read.get(), app_fd ? app_fd.get() : -1);
    return supervisor.run(std::move(*started));
}

void use_program(std::optional<fs::path> program) {
    std::lock_guard guard(g_lock);
    chosen() = std::move(program);
}

std::optional<fs::path> program() {
    std::lock_guard guard(g_lock);
    return chosen();
}

Result<Wrapped> wrap(process::Command agent) {
    const auto supervisor = program();
    if (!supervisor) return Wrapped{.command = std::move(agent), .supervised = false};
    std::string path_value;
    if (auto it = agent.env.find("PATH"); it != agent.env.end()) {
        path_value = it->second.value_or("");
    } else if (!agent.clear_env) {
        const char* p = ::getenv("PATH");
        path_value = p ? p : "/usr/local/bin:/usr/bin:/bin";
    }
    const auto resolved = process::find_program(agent.program, path_value);
    if (!resolved || ::access(resolved->c_str(), X_OK) != 0)
        return fail(Error::from_errno(resolved ? errno : ENOENT, agent.program));
    std::vector<std::string> args{std::string(kWord), std::to_string(::getpid()), resolved->string()};
    args.insert(args.end(), agent.args.begin(), agent.args.end());
    process::Command command(supervisor->string(), std::move(args));
    command.env = std::move(agent.env);
    command.clear_env = agent.clear_env;
    command.cwd = std::move(agent.cwd);
    command.in = agent.in;
    command.out = agent.out;
    command.err = agent.err;
    command.group = process::Group::NewGroup;
    return Wrapped{.command = std::move(command), .supervised = true};
}

process::ExitStatus end(process::Child& child, bool supervised, Clock::time_point deadline) {
    if (supervised && child.running()) {
        ::kill(child.pid(), SIGTERM);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (auto st = child.wait_for(std::max(left, 0ms)); st && *st) return **st;
    }
    if (!child.running()) {
        // The leader is gone; what is left in its group still goes.
        return child.terminate(0ms);
    }
    if (supervised) {
        // A supervisor that did not end in time: its group (itself) by force.
        child.signal_group(SIGKILL);
        auto st = child.wait();
        return st ? *st : process::ExitStatus{};
    }
    return child.terminate();
}

}  // namespace corvex::supervise
