// The supervisor of a driven run, with real processes: the built program
// runs the word, the agent is a shell script whose jobs leave it by the roads
// a mark in the environment cannot follow, and each way the run can end
// must take them all with it.
#include "platform/supervise.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "platform/procs.hpp"
#include "support/build_paths.hpp"
#include "support/fixtures.hpp"
#include "support/leftovers.hpp"

namespace corvex::supervise {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool alive(pid_t pid) { return !test::ends_within(pid, 0ms); }

// Reads lines from `fd` until one starts with `prefix`; the rest of it, or
// "" at the end of the output or after `limit`.
std::string line_starting(int fd, const std::string& prefix, std::string& buffer, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            if (line.starts_with(prefix)) return line.substr(prefix.size());
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return "";
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
        char chunk[512];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return "";
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

// Python that blanks its own environment block in place, without an exec:
// /proc/<pid>/environ then reads as NULs only.
constexpr const char* kBlank = R"(import ctypes, os, sys, time
libc = ctypes.CDLL(None)
envp = ctypes.POINTER(ctypes.c_void_p).in_dll(libc, "environ")
i = 0
while envp[i]:
    ctypes.memset(envp[i], 0, libc.strlen(ctypes.c_void_p(envp[i])))
    i += 1
open(sys.argv[1] + ".part", "w").write(str(os.getpid()))
os.rename(sys.argv[1] + ".part", sys.argv[1])
time.sleep(300)
)";

// The jobs, each by its own road out of the agent's tree, and what each
// writes: its pid (written last, so a file seen is whole).
struct Jobs {
    pid_t env_cleared = 0;  // `env -i`
    pid_t blanked = 0;      // its environment block overwritten
    pid_t forked = 0;       // a double fork, re-parented away
    pid_t handler = 0;      // its own session, ends on SIGTERM and says so
    pid_t deaf = 0;         // its own session, ignores SIGTERM
    std::vector<pid_t> all() const { return {env_cleared, blanked, forked, handler, deaf}; }
};

class SuperviseTest : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        dir = root() / "run";
        fs::create_directories(dir);
        test::write_file(dir / "blank.py", kBlank);
    }
    void TearDown() override {
        (void)test::end_all_of(root().string());
        TempHomeTest::TearDown();
    }

    // The agent: starts the five jobs, waits for their pids, says "ready"
    // and then lives on, or ends with code 3 when `ends` is set.
    fs::path agent(bool ends) const {
        const std::string d = dir.string();
        const std::string script =
            "#!/bin/bash\n"
            "cd '" + d + "'\n"
            "env -i /bin/sh -c 'echo $$ > env.part; mv env.part env.pid; exec sleep 300' </dev/null >/dev/null 2>&1 &\n"
            "python3 blank.py blank.pid </dev/null >/dev/null 2>&1 &\n"
            "( sleep 300 </dev/null >/dev/null 2>&1 & echo $! > fork.part; mv fork.part fork.pid ) &\n"
            "setsid bash -c 'trap \"echo termed > termed; exit 0\" TERM; echo $$ > trap.part; mv trap.part trap.pid;"
            " while :; do sleep 0.05; done' </dev/null >/dev/null 2>&1 &\n"
            "setsid sh -c 'trap \"\" TERM; echo $$ > deaf.part; mv deaf.part deaf.pid; while :; do sleep 0.05; done'"
            " </dev/null >/dev/null 2>&1 &\n"
            "for f in env blank fork trap deaf; do until [ -s $f.pid ]; do sleep 0.01; done; done\n"
            "echo \"agent $$\"\n"
            "echo ready\n" +
            std::string(ends ? "exit 3\n" : "exec sleep 300\n");
        const fs::path path = dir / (ends ? "ends.sh" : "lives.sh");
        test::write_file(path, script);
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    Jobs jobs() const {
        auto pid = [&](const char* name) { return static_cast<pid_t>(std::stoi(test::read_file(dir / name))); };
        return Jobs{pid("env.pid"), pid("blank.pid"), pid("fork.pid"),
                    pid("trap.pid"), pid("deaf.pid")};
    }

    // Every job ran beyond the agent's tree and, for the first two, beyond
    // the reach of a mark in the environment; the orphan came back to the
    // supervisor.
    void detached(const Jobs& j, pid_t agent, pid_t supervisor) const {
        for (pid_t p : j.all()) EXPECT_TRUE(alive(p)) << p;
        for (pid_t p : {j.env_cleared, j.blanked})
            EXPECT_EQ(test::read_file("/proc/" + std::to_string(p) + "/environ").find("HOME="), std::string::npos) << p;
        EXPECT_NE(::getsid(j.handler), ::getsid(agent));
        EXPECT_EQ(procs::parent(static_cast<procs::Pid>(j.forked)), static_cast<procs::Pid>(supervisor));
    }

    // All of them ended, the one with a handler by SIGTERM.
    void all_ended(const Jobs& j, const std::string& how) const {
        for (pid_t p : j.all()) EXPECT_TRUE(test::ends_within(p, 10s)) << how << ": job " << p << " is still there";
        EXPECT_TRUE(fs::exists(dir / "termed")) << how << ": the job with a SIGTERM handler never got SIGTERM";
        std::string left;
        for (const auto& p : test::end_left_behind(root().string(), 5s)) left += "\n  " + std::to_string(p.pid) + ": " + p.command;
        EXPECT_TRUE(left.empty()) << how << ": still running:" << left;
    }

    // The supervisor started by this process, which is its app.
    process::Child start_direct(bool ends) {
        process::Command c(CORVEX_BINARY, {std::string(kWord), std::to_string(::getpid()), agent(ends).string()});
        c.out = process::Stdio::pipe();
        c.cwd = dir;
        auto started = process::Child::start(std::move(c));
        EXPECT_TRUE(started) << (started ? "" : started.error().message);
        return std::move(*started);
    }

    fs::path dir;
};

// A Stop (SIGTERM) and a hang-up (SIGHUP) of the supervisor, and the agent
// ending by itself, each end the whole run; the agent's exit is relayed, and
// the supervisor keeps no copy of the agent's output.
TEST_F(SuperviseTest, EveryEndTakesEveryJobWithItAndTheAgentsExitIsRelayed) {
    struct Case {
        const char* how;
        int signal;  // sent to the supervisor; 0: the agent ends by itself with code 3
        process::ExitStatus relayed;
    };
    const Case cases[] = {
        {"stop", SIGTERM, {.code = -1, .signal = SIGKILL}},
        {"hang-up", SIGHUP, {.code = -1, .signal = SIGKILL}},
        {"the agent's own end", 0, {.code = 3, .signal = 0}},
    };
    for (const auto& c : cases) {
        fs::remove(dir / "termed");
        for (const char* f : {"env.pid", "blank.pid", "fork.pid", "trap.pid", "deaf.pid"}) fs::remove(dir / f);
        process::Child supervisor = start_direct(c.signal == 0);
        std::string buffer;
        const std::string agent_text = line_starting(supervisor.stdout_fd().get(), "agent ", buffer, 30s);
        ASSERT_FALSE(agent_text.empty()) << c.how;
        const pid_t agent = std::stoi(agent_text);
        ASSERT_EQ(line_starting(supervisor.stdout_fd().get(), "ready", buffer, 30s), "") << c.how;
        const Jobs j = jobs();
        if (c.signal != 0) {
            // The supervisor leads its group, the agent leads another.
            EXPECT_EQ(::getpgid(supervisor.pid()), supervisor.pid());
            EXPECT_EQ(::getpgid(agent), agent);
            detached(j, agent, supervisor.pid());
            ::kill(supervisor.pid(), c.signal);
        }
        auto status = supervisor.wait();
        ASSERT_TRUE(status) << c.how;
        EXPECT_EQ(status->code, c.relayed.code) << c.how;
        EXPECT_EQ(status->signal, c.relayed.signal) << c.how;
        all_ended(j, c.how);
    }
}

// The app killed (it never runs its exit): the supervisor sees its end
// through the app's pidfd and ends the run.
TEST_F(SuperviseTest, TheAppKilledEndsTheRun) {
    // The app here is a shell that starts the supervisor and waits.
    process::Command app("/bin/bash", {"-c", "\"$1\" supervise $$ \"$2\" & echo \"supervisor $!\"; wait", "app",
                                       CORVEX_BINARY, agent(false).string()});
    app.out = process::Stdio::pipe();
    app.cwd = dir;
    auto started = process::Child::start(std::move(app));
    ASSERT_TRUE(started) << started.error().message;
    std::string buffer;
    const int out = started->stdout_fd().get();
    const std::string supervisor_text = line_starting(out, "supervisor ", buffer, 30s);
    ASSERT_FALSE(supervisor_text.empty());
    const pid_t supervisor = std::stoi(supervisor_text);
    const pid_t agent = std::stoi(line_starting(out, "agent ", buffer, 30s));
    ASSERT_EQ(line_starting(out, "ready", buffer, 30s), "");
    const Jobs j = jobs();
    detached(j, agent, supervisor);
    ::kill(started->pid(), SIGKILL);
    (void)started->wait();
    EXPECT_TRUE(test::ends_within(supervisor, 10s));
    all_ended(j, "the app killed");
}

// The agent's output ends when the agent closes it, though the supervisor
// runs on: it holds no copy.
TEST_F(SuperviseTest, TheSupervisorHoldsNoCopyOfTheAgentsOutput) {
    const fs::path script = dir / "closes.sh";
    test::write_file(script, "#!/bin/sh\necho \"agent $$\"\nexec >&- 2>&-\nexec sleep 300\n");
    fs::permissions(script, fs::perms::owner_all);
    process::Command c(CORVEX_BINARY, {std::string(kWord), std::to_string(::getpid()), script.string()});
    c.out = process::Stdio::pipe();
    auto started = process::Child::start(std::move(c));
    ASSERT_TRUE(started) << started.error().message;
    std::string buffer;
    const pid_t agent = std::stoi(line_starting(started->stdout_fd().get(), "agent ", buffer, 30s));
    char byte;
    pollfd p{.fd = started->stdout_fd().get(), .events = POLLIN, .revents = 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1);
    EXPECT_EQ(::read(started->stdout_fd().get(), &byte, 1), 0) << "the output did not end";
    EXPECT_TRUE(alive(agent));
    EXPECT_TRUE(alive(started->pid()));
    const auto end_status = end(*started, true, std::chrono::steady_clock::now() + 3s);
    EXPECT_EQ(end_status.signal, SIGKILL);
    EXPECT_TRUE(test::ends_within(agent, 10s));
}

TEST_F(SuperviseTest, ArgumentsThatAreNoRunAndAProgramThatIsMissingAreRefused) {
    EXPECT_EQ(main({}), 2);
    EXPECT_EQ(main({"12x", "/bin/true"}), 2);
    EXPECT_EQ(main({"1", "/bin/true"}), 2);
    use_program(std::nullopt);
    auto plain = wrap(process::Command("sh", {"-c", "true"}));
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->supervised);
    EXPECT_EQ(plain->command.program, "sh");
    use_program(fs::path(CORVEX_BINARY));
    // The start's own error, as without the supervisor.
    auto missing = wrap(process::Command("no-such-program-here", {}));
    ASSERT_FALSE(missing);
    auto unwrapped = process::Child::start(process::Command("no-such-program-here", {}));
    ASSERT_FALSE(unwrapped);
    EXPECT_EQ(missing.error().message, unwrapped.error().message);
    auto wrapped = wrap(process::Command("sh", {"-c", "exit 4"}));
    ASSERT_TRUE(wrapped);
    EXPECT_TRUE(wrapped->supervised);
    auto ran = process::Child::start(std::move(wrapped->command));
    ASSERT_TRUE(ran) << ran.error().message;
    auto st = ran->wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 4);
    use_program(std::nullopt);
}

}  // namespace
}  // namespace corvex::supervise
