#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/nul_text.hpp"

extern char** environ;

namespace corvex::process {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

#ifndef CLOSE_RANGE_CLOEXEC
constexpr unsigned kCloseRangeCloexec = 1U << 2;
#else
constexpr unsigned kCloseRangeCloexec = CLOSE_RANGE_CLOEXEC;
#endif

bool is_executable_file(const fs::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

ExitStatus decode_status(int status) {
    ExitStatus s;
    if (WIFEXITED(status)) {
        s.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        s.signal = WTERMSIG(status);
    }
    return s;
}

// Environment for the child: inherited (or empty) plus the command's changes.
std::vector<std::string> build_env(const Command& c) {
    std::map<std::string, std::string> vars;
    if (!c.clear_env) {
        for (char** e = environ; e && *e; ++e) {
            std::string_view kv(*e);
            auto eq = kv.find('=');
            if (eq == std::string_view::npos || eq == 0) continue;
            vars.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
        }
    }
    for (const auto& [name, value] : c.env) {
        if (value) vars[name] = *value; else vars.erase(name);
    }
    std::vector<std::string> out;
    out.reserve(vars.size());
    for (auto& [k, v] : vars) out.push_back(k + "=" + v);
    return out;
}

struct PipePair {
    UniqueFd read, write;
};

Result<PipePair> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::from_errno(errno, "pipe2"));
    return PipePair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// What the child needs between the clone and its exec. The child shares our
// memory until then, so it reads this in place and reports a failure in `err`.
struct ChildPlan {
    const char* exe = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* cwd = nullptr;  // nullptr: stay in our folder
    int source[3] = {-1, -1, -1};
    bool new_session = false;
    bool controlling_tty = false;
    bool die_with_parent = false;
    pid_t parent_pid = 0;
    int err = 0;
};

// The kernel's sigaction layout (the raw call does not take libc's).
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};

#define CORVEX_CHILD_TRY(call)                        \
    do {                                              \
        if ((call) < 0) {                             \
            plan->err = errno ? errno : EINVAL;       \
            ::syscall(SYS_exit_group, 127);           \
        }                                             \
    } while (0)

// Runs in the child, which shares our memory and is stopped-for by our thread
// until it execs or exits. Raw system calls only: nothing that takes a lock,
// allocates or touches sanitizer state, which all belong to the parent.
__attribute__((no_sanitize("address,undefined"))) int child_main(void* arg) {
    auto* plan = static_cast<ChildPlan*>(arg);
    // Every signal is blocked on arrival (the parent blocked them before the
    // clone). Our handlers must never run here, on the parent's memory, and
    // the program gets the default dispositions a fresh process expects.
    for (int sig = 1; sig < 65; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        KernelSigaction old{};
        if (::syscall(SYS_rt_sigaction, sig, nullptr, &old, sizeof(unsigned long)) != 0) continue;
        const bool handled = old.handler != SIG_DFL && old.handler != SIG_IGN;
        const bool reset_always = sig == SIGPIPE || sig == SIGCHLD || sig == SIGINT ||
                                  sig == SIGTERM || sig == SIGHUP || sig == SIGQUIT ||
                                  sig == SIGTTOU || sig == SIGTTIN;
        if (!handled && !reset_always) continue;
        KernelSigaction dfl{};
        dfl.handler = SIG_DFL;
        ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(unsigned long));
    }
    unsigned long none = 0;
    CORVEX_CHILD_TRY(::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr,
                               sizeof(unsigned long)));
    if (plan->die_with_parent) {
        CORVEX_CHILD_TRY(::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0));
        if (::syscall(SYS_getppid) != plan->parent_pid) ::syscall(SYS_exit_group, 127);
    }
    if (plan->new_session) {
        CORVEX_CHILD_TRY(::syscall(SYS_setsid));
    } else {
        CORVEX_CHILD_TRY(::syscall(SYS_setpgid, 0, 0));
    }
    // Move sources above 2 first so that a later dup cannot clobber an earlier one.
    int high[3];
    for (int i = 0; i < 3; ++i) {
        high[i] = static_cast<int>(::syscall(SYS_fcntl, plan->source[i], F_DUPFD_CLOEXEC, 3));
        CORVEX_CHILD_TRY(high[i]);
    }
    for (int i = 0; i < 3; ++i) CORVEX_CHILD_TRY(::syscall(SYS_dup3, high[i], i, 0));
    if (plan->controlling_tty) CORVEX_CHILD_TRY(::syscall(SYS_ioctl, 0, TIOCSCTTY, 0));
    if (plan->cwd) CORVEX_CHILD_TRY(::syscall(SYS_chdir, plan->cwd));
    // Everything above 2 closes at exec, whatever its flags were.
    ::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec);
    ::syscall(SYS_execve, plan->exe, plan->argv, plan->envp);
    plan->err = errno ? errno : ENOEXEC;
    ::syscall(SYS_exit_group, 127);
    return 127;
}

#undef CORVEX_CHILD_TRY

// Starts the child as vfork does: it borrows our memory instead of copying our
// page tables, so a start costs the same in a large process as in a small one.
// Our thread waits until the child has exec'd or failed.
Result<pid_t> clone_child(ChildPlan& plan) {
    constexpr size_t kStack = 64 * 1024;
    void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return fail(Error::from_errno(errno, "mmap"));
    sigset_t all, old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = ::clone(child_main, static_cast<char*>(stack) + kStack,
                              CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    const int clone_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::munmap(stack, kStack);
    if (pid < 0) return fail(Error::from_errno(clone_errno, "clone"));
    return pid;
}

std::mutex g_fork_mutex;  // one start at a time

}  // namespace

std::optional<fs::path> find_program(const std::string& name, const std::string& path_value) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos) return fs::path(name);
    size_t start = 0;
    for (;;) {
        size_t end = path_value.find(':', start);
        std::string dir = path_value.substr(start, end == std::string::npos ? std::string::npos
                                                                             : end - start);
        fs::path candidate = dir.empty() ? fs::path(name) : fs::path(dir) / name;
        if (is_executable_file(candidate)) return candidate;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

Result<Child> Child::start(Command c) {
    // What exec would cut at a NUL is refused before anything runs.
    TRY_VOID(nul_free(c.program, "program"));
    for (const auto& a : c.args) TRY_VOID(nul_free(a, "argument"));
    TRY_VOID(nul_free(c.cwd.native(), "folder"));
    for (const auto& [name, value] : c.env) {
        TRY_VOID(nul_free(name, "environment name"));
        if (value) TRY_VOID(nul_free(*value, fmt::format("environment value of {}", name)));
    }
    // Resolve the program with the PATH the child will see.
    std::string path_value;
    if (auto it = c.env.find("PATH"); it != c.env.end()) {
        path_value = it->second.value_or("");
    } else if (!c.clear_env) {
        const char* p = ::getenv("PATH");
        path_value = p ? p : "/usr/local/bin:/usr/bin:/bin";
    }
    auto resolved = find_program(c.program, path_value);
    if (!resolved) return fail(Error::from_errno(ENOENT, c.program));
    const std::string exe = resolved->string();

    std::vector<std::string> env_strings = build_env(c);
    std::vector<char*> envp;
    envp.reserve(env_strings.size() + 1);
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_strings;
    argv_strings.reserve(c.args.size() + 1);
    argv_strings.push_back(c.program);
    for (auto& a : c.args) argv_strings.push_back(a);
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devnull) return fail(Error::from_errno(errno, "/dev/null"));

    Child child;
    // Child-side descriptors for 0, 1, 2 (owned here until the fork).
    UniqueFd child_ends[3];
    const Stdio* streams[3] = {&c.in, &c.out, &c.err};
    UniqueFd* ours[3] = {&child.m_in, &child.m_out, &child.m_err};
    int source[3];
    for (int i = 0; i < 3; ++i) {
        switch (streams[i]->kind) {
        case Stdio::Kind::Null: source[i] = devnull.get(); break;
        case Stdio::Kind::Inherit: source[i] = i; break;
        case Stdio::Kind::Fd: source[i] = streams[i]->fd; break;
        case Stdio::Kind::Pipe: {
            TRY(auto p, make_pipe());
            if (i == 0) {
                child_ends[i] = std::move(p.read);
                *ours[i] = std::move(p.write);
            } else {
                child_ends[i] = std::move(p.write);
                *ours[i] = std::move(p.read);
            }
            source[i] = child_ends[i].get();
            break;
        }
        }
    }
    const std::string cwd = c.cwd.string();
    ChildPlan plan;
    plan.exe = exe.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.cwd = cwd.empty() ? nullptr : cwd.c_str();
    for (int i = 0; i < 3; ++i) plan.source[i] = source[i];
    plan.new_session = c.group == Group::NewSession;
    plan.controlling_tty = c.controlling_tty;
    plan.die_with_parent = c.die_with_parent;
    plan.parent_pid = ::getpid();
    pid_t pid;
    {
        std::lock_guard lock(g_fork_mutex);
        TRY(pid, clone_child(plan));
    }

    child.m_pid = pid;
    for (auto& e : child_ends) e.reset();
    if (plan.err != 0) {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
        child.m_status = decode_status(st);
        child.m_pid = -1;
        std::string what = !cwd.empty() && plan.err == ENOENT && fs::exists(exe)
                               ? cwd
                               : c.program;
        return fail(Error::from_errno(plan.err, what));
    }
    return child;
}

Child::Child(Child&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)),
      m_status(std::move(other.m_status)),
      m_in(std::move(other.m_in)),
      m_out(std::move(other.m_out)),
      m_err(std::move(other.m_err)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        if (running()) terminate(200ms);
        m_pid = std::exchange(other.m_pid, -1);
        m_status = std::move(other.m_status);
        m_in = std::move(other.m_in);
        m_out = std::move(other.m_out);
        m_err = std::move(other.m_err);
    }
    return *this;
}

Child::~Child() {
    if (running()) terminate(200ms);
}

Result<std::optional<ExitStatus>> Child::try_wait() {
    if (m_status) return m_status;
    if (m_pid <= 0) return fail("The program was never started.");
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(m_pid, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return fail(Error::from_errno(errno, "waitpid"));
    if (r == 0) return std::optional<ExitStatus>{};
    m_status = decode_status(st);
    return m_status;
}

Result<ExitStatus> Child::wait() {
    if (m_status) return *m_status;
    if (m_pid <= 0) return fail("The program was never started.");
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(m_pid, &st, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return fail(Error::from_errno(errno, "waitpid"));
    m_status = decode_status(st);
    return *m_status;
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        TRY(auto st, try_wait());
        if (st) return st;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::optional<ExitStatus>{};
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(deadline - now, 5ms));
    }
}

void Child::signal_group(int sig) const {
    if (m_pid > 0) ::kill(-m_pid, sig);
}

ExitStatus Child::terminate(std::chrono::milliseconds grace) {
    if (m_status) {
        // The leader is gone; descendants left in its group still go.
        if (m_pid > 0) ::kill(-m_pid, SIGKILL);
        return *m_status;
    }
    signal_group(SIGTERM);
    auto st = wait_for(grace);
    signal_group(SIGKILL);
    if (!st || !*st) {
        auto w = wait();
        return w ? *w : ExitStatus{};
    }
    return **st;
}

void Child::release() {
    if (running()) {
        pid_t pid = m_pid;
        std::thread([pid] {
            int st;
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
        }).detach();
    }
    m_pid = -1;
    m_status.reset();
}

}  // namespace corvex::process
