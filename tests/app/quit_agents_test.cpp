// The quit's stop of the agents: a headless Claude Code session and protocol
// agents that, as the real programs do, keep working while a tool runs after
// their input has closed. Each tool would write a file ten minutes later:
// well after a test on a loaded machine is over, so a late file means it
// was never ended.
#include "app/quit_agents.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "acp/acp_fixture.hpp"
#include "acp/session.hpp"
#include "claude/stream.hpp"
#include "pty/pty.hpp"
#include "platform/platform.hpp"
#include "platform/supervise.hpp"
#include "support/build_paths.hpp"
#include "support/event_host.hpp"
#include "support/fake_claude.hpp"
#include "support/fixtures.hpp"
#include "support/leftovers.hpp"

namespace corvex::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSid = "11111111-2222-3333-4444-555555555555";

pid_t pid_in(const fs::path& file) { return static_cast<pid_t>(std::stoi(test::read_file(file))); }

// The agent below a run's supervisor: its first child.
pid_t agent_of(pid_t supervisor) {
    const std::string children =
        test::read_file(fmt::format("/proc/{}/task/{}/children", supervisor, supervisor));
    return children.empty() ? 0 : static_cast<pid_t>(std::stoi(children));
}

class QuitAgentsTest : public acp::testing::AcpTest {
protected:
    void SetUp() override {
        AcpTest::SetUp();
        fake = std::make_unique<test::FakeClaude>(root() / "fake-claude");
        // Every driven run starts under the supervisor, as in the app.
        supervise::use_program(fs::path(CORVEX_BINARY));
    }
    void TearDown() override {
        claude_stream::stop("chat");
        supervise::use_program(std::nullopt);
        AcpTest::TearDown();
    }

    // A tool as the agents run one: a long sleep, then the write.
    Json tool(const std::string& name, bool own_session) const {
        return {{"write", (root() / (name + "-late.txt")).string()},
                {"after", 600},
                {"pid_file", (root() / (name + "-tool.pid")).string()},
                {"own_session", own_session}};
    }

    // A headless chat whose first turn runs a long tool; answers once the
    // tool has started.
    std::int32_t start_claude_turn() {
        const Json tool_use = {{"type", "assistant"},
                               {"session_id", kSid},
                               {"message",
                                {{"role", "assistant"},
                                 {"content", Json::array({{{"type", "tool_use"},
                                                           {"id", "toolu_1"},
                                                           {"name", "Bash"},
                                                           {"input", {{"command", "sleep 30; echo late > late.txt"}}}}})}}}};
        fake->scenario({{"stream",
                         {{"steps", Json::array({{{"expect", {{"type", "user"}}}},
                                                 {{"tool_child", tool("claude", false)}},
                                                 {{"out", tool_use}},
                                                 {{"tool_wait", true}},
                                                 {{"out", {{"type", "result"}, {"subtype", "success"}}}}})}}}});
        const auto q = platform::Syntax(platform::Syntax::Posix);
        const std::string line = q.quote(test::FakeClaude::program().string()) +
                                 " -p --input-format stream-json --output-format stream-json --verbose"
                                 " --permission-prompt-tool stdio --session-id " + kSid;
        claude_stream::Spawn s{.session = "chat",
                               .agent = "claude",
                               .argv = platform::headless_argv(platform::AgentLaunch{.syntax = platform::Syntax::Posix,
                                                                                     .assign = {},
                                                                                     .moved = {},
                                                                                     .command = line,
                                                                                     .shell = "/bin/sh"}),
                               .cwd = home().string(),
                               .env = fake->env(),
                               .files = {},
                               .claude_session = kSid,
                               .prompt = "Run the long job"};
        auto started = claude_stream::start(std::move(s), [keep = m_chat, sink = claude_stream::app_sink(m_chat.get())](
                                                              const agents::AgentEnvelope& e) { sink(e); });
        EXPECT_TRUE(started) << (started ? "" : started.error().message);
        if (!started || !started->pid) return 0;
        EXPECT_TRUE(m_chat->wait_until(
            [](const std::vector<test::Event>& all) {
                for (const auto& e : all)
                    if (e.name == "agent-event" && e.payload.at("event").value("type", "") == "tool_start") return true;
                return false;
            },
            60s));
        return static_cast<std::int32_t>(*started->pid);
    }

    std::unique_ptr<test::FakeClaude> fake;
    std::shared_ptr<test::EventHost> m_chat = std::make_shared<test::EventHost>();
};

TEST_F(QuitAgentsTest, TheQuitEndsEveryAgentAndItsToolsAndNoLateFileIsWritten) {
    // The protocol agent's tool leaves its group, as a tool started detached does.
    scenario({{"on",
               {{"session/prompt",
                 Json::array({{{"tool_child", tool("acp", true)}},
                              {{"send",
                                {{"jsonrpc", "2.0"},
                                 {"method", "session/update"},
                                 {"params",
                                  {{"sessionId", "sess-1"},
                                   {"update",
                                    {{"sessionUpdate", "tool_call"},
                                     {"toolCallId", "call-1"},
                                     {"title", "sleep 30"},
                                     {"kind", "execute"},
                                     {"status", "in_progress"}}}}}}}},
                              {{"tool_wait", true}},
                              {{"reply", {{"stopReason", "end_turn"}}}}})}}}});
    ASSERT_TRUE(start(request("busy")));
    ASSERT_TRUE(start(request("idle")));
    ASSERT_TRUE(acp::prompt("busy", "Run the long job", {}));
    ASSERT_TRUE(log.wait_type("tool_start", 1, 60s));
    const std::int32_t chat = start_claude_turn();
    ASSERT_GT(chat, 0);

    const auto busy = acp::child_pid("busy"), idle = acp::child_pid("idle");
    ASSERT_TRUE(busy && idle);
    const pid_t claude_tool = pid_in(root() / "claude-tool.pid"), acp_tool = pid_in(root() / "acp-tool.pid");
    // Every run's supervisor leads a process group of its own, and its agent
    // another, so that the end of the agent's group leaves the supervisor to
    // end the rest.
    for (pid_t supervisor : {static_cast<pid_t>(chat), static_cast<pid_t>(*busy), static_cast<pid_t>(*idle)}) {
        EXPECT_EQ(::getpgid(supervisor), supervisor);
        const pid_t agent = agent_of(supervisor);
        EXPECT_GT(agent, 0);
        EXPECT_EQ(::getpgid(agent), agent);
    }
    EXPECT_EQ(::getpgid(claude_tool), agent_of(chat));
    EXPECT_EQ(::getsid(acp_tool), acp_tool);

    const auto stopped = stop_agents(3s);
    EXPECT_EQ(stopped.agents, 3u);
    EXPECT_EQ(stopped.left, 0u);

    // Gone already; the wait only keeps a failure from hanging the run.
    for (pid_t p : {static_cast<pid_t>(chat), static_cast<pid_t>(*busy), static_cast<pid_t>(*idle), claude_tool, acp_tool})
        EXPECT_TRUE(test::ends_within(p, 5s)) << "process " << p << " is still there";
    std::string left;
    for (const auto& p : test::processes_of(root().string())) left += "\n  " + std::to_string(p.pid) + ": " + p.command;
    EXPECT_TRUE(left.empty()) << "processes of the agents still running:" << left;
    // Their tools ended before their sleep was over: neither file can appear now.
    EXPECT_FALSE(fs::exists(root() / "claude-late.txt"));
    EXPECT_FALSE(fs::exists(root() / "acp-late.txt"));
    EXPECT_FALSE(claude_stream::running("chat"));
    EXPECT_FALSE(acp::child_pid("busy"));
}

// The roads by which an agent's job leaves its tree. Each command starts the
// job, waits until it has written its pid, and ends: the job is re-parented
// away from the agent, in a group and session that are not the agent's, as
// the jobs of Claude Code's Bash commands are. The job's own child (its
// sleep) must end as well. Two roads also leave the run's mark behind: an
// emptied environment, and a job that blanks its own environment block.
enum class Kind { Shell, Blanks, Handler };
struct Road {
    const char* name;
    const char* form;  // "{}" stands for the job
    Kind kind = Kind::Shell;
};
constexpr Road kRoads[] = {
    {"background", "{} > /dev/null 2>&1 &"},
    {"setsid", "setsid {} > /dev/null 2>&1 < /dev/null &"},
    {"double fork", "( {} & ) > /dev/null 2>&1 < /dev/null"},
    {"nohup", "nohup {} > /dev/null 2>&1 < /dev/null &"},
    {"env -i", "env -i {} > /dev/null 2>&1 < /dev/null &"},
    {"a blanked environment", "{} > /dev/null 2>&1 < /dev/null &", Kind::Blanks},
    {"a SIGTERM handler", "setsid {} > /dev/null 2>&1 < /dev/null &", Kind::Handler},
};

// Python that overwrites its own environment block, without an exec, then
// does the job's work: /proc/<pid>/environ reads as NULs only.
constexpr const char* kBlanks = R"(import ctypes, os, sys, time
libc = ctypes.CDLL(None)
envp = ctypes.POINTER(ctypes.c_void_p).in_dll(libc, "environ")
i = 0
while envp[i]:
    ctypes.memset(envp[i], 0, libc.strlen(ctypes.c_void_p(envp[i])))
    i += 1
open(sys.argv[1] + ".part", "w").write(str(os.getpid()))
os.rename(sys.argv[1] + ".part", sys.argv[1])
time.sleep(600)
open(sys.argv[2], "w").write("late")
)";

struct Job {
    fs::path pid_file, late, termed;
    std::string command;  // what the agent runs
    Kind kind = Kind::Shell;
};

Job job_by(const Road& road, const fs::path& dir, const std::string& name) {
    const auto q = platform::Syntax(platform::Syntax::Posix);
    Job j{.pid_file = dir / (name + "-job.pid"),
          .late = dir / (name + "-late.txt"),
          .termed = dir / (name + "-termed"),
          .command = {},
          .kind = road.kind};
    const fs::path part = dir / (name + "-job.pid.part");
    std::string body = "echo $$ > " + q.quote(part.string()) + " && mv " + q.quote(part.string()) + " " +
                       q.quote(j.pid_file.string()) + " && sleep 600 && echo late > " + q.quote(j.late.string());
    // A server's way: SIGTERM is its cue to end in order, and it says so.
    if (road.kind == Kind::Handler)
        body = "trap " + q.quote("echo termed > " + q.quote(j.termed.string()) + "; exit 0") + " TERM; " + body;
    const std::string job = road.kind == Kind::Blanks
                                ? "python3 -c " + q.quote(kBlanks) + " " + q.quote(j.pid_file.string()) + " " +
                                      q.quote(j.late.string())
                                : "sh -c " + q.quote(body);
    j.command = fmt::format(fmt::runtime(road.form), job) + "\nuntil [ -s " + q.quote(j.pid_file.string()) +
                " ]; do sleep 0.01; done";
    return j;
}

bool alive(pid_t pid) { return !test::ends_within(pid, 0ms); }

class AgentJobsTest : public QuitAgentsTest {
protected:
    // A headless chat whose first turn runs `command` as a Bash command and
    // ends; answers once that turn has ended.
    std::int32_t claude_runs(const std::string& session, const std::string& command) {
        fake->scenario({{"stream",
                         {{"steps", Json::array({{{"expect", {{"type", "user"}}}},
                                                 {{"bash", command}},
                                                 {{"out", {{"type", "result"}, {"subtype", "success"}}}}})}}}});
        const auto q = platform::Syntax(platform::Syntax::Posix);
        const std::string line = q.quote(test::FakeClaude::program().string()) +
                                 " -p --input-format stream-json --output-format stream-json --verbose"
                                 " --permission-prompt-tool stdio --session-id " + kSid;
        claude_stream::Spawn s{.session = session,
                               .agent = "claude",
                               .argv = platform::headless_argv(platform::AgentLaunch{.syntax = platform::Syntax::Posix,
                                                                                     .assign = {},
                                                                                     .moved = {},
                                                                                     .command = line,
                                                                                     .shell = "/bin/sh"}),
                               .cwd = home().string(),
                               .env = fake->env(),
                               .files = {},
                               .claude_session = kSid,
                               .prompt = "Start the job"};
        m_sessions.push_back(session);
        auto started = claude_stream::start(std::move(s), [keep = m_chat, sink = claude_stream::app_sink(m_chat.get())](
                                                              const agents::AgentEnvelope& e) { sink(e); });
        EXPECT_TRUE(started) << (started ? "" : started.error().message);
        if (!started || !started->pid) return 0;
        EXPECT_TRUE(m_chat->wait_until(
            [&](const std::vector<test::Event>& all) {
                for (const auto& e : all)
                    if (e.name == "agent-event" && e.payload.value("ws_session", "") == session &&
                        e.payload.at("event").value("type", "") == "turn_end")
                        return true;
                return false;
            },
            60s));
        return static_cast<std::int32_t>(*started->pid);
    }

    // A protocol agent whose first turn runs `command` and ends.
    std::int32_t acp_runs(const std::string& session, const std::string& command) {
        scenario({{"on", {{"session/prompt", Json::array({{{"bash", command}}, {{"reply", {{"stopReason", "end_turn"}}}}})}}}});
        const int before = static_cast<int>(acp::testing::events_of(log.agent_events(), "turn_end").size());
        EXPECT_TRUE(start(request(session)));
        EXPECT_TRUE(acp::prompt(session, "Start the job", {}));
        EXPECT_TRUE(log.wait_type("turn_end", before + 1, 60s));
        const auto pid = acp::child_pid(session);
        EXPECT_TRUE(pid);
        return pid ? static_cast<std::int32_t>(*pid) : 0;
    }

    // The job runs, left by the agent below the run's supervisor: neither
    // its parent nor in its group or session; by the roads that say so, with
    // no mark left in its environment.
    pid_t detached_job(const Job& job, std::int32_t supervisor, const Road& road) {
        EXPECT_TRUE(fs::exists(job.pid_file)) << road.name;
        if (!fs::exists(job.pid_file)) return 0;
        const pid_t pid = pid_in(job.pid_file);
        const pid_t agent = agent_of(supervisor);
        EXPECT_GT(agent, 0) << road.name;
        EXPECT_TRUE(alive(pid)) << road.name;
        EXPECT_NE(::getsid(pid), agent) << road.name;
        const bool unmarked = road.kind == Kind::Blanks || std::string_view(road.name) == "env -i";
        if (!unmarked) {
            EXPECT_NE(::getpgid(pid), agent) << road.name;
        }
        const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
        EXPECT_EQ(stat.find(") S " + std::to_string(agent) + " "), std::string::npos) << road.name << ": " << stat;
        if (unmarked) {
            EXPECT_EQ(test::read_file("/proc/" + std::to_string(pid) + "/environ").find("CORVEX_AGENT_RUN="),
                      std::string::npos)
                << road.name;
        }
        return pid;
    }

    // Gone with everything of the test's tree, its late file never written.
    void all_gone(pid_t job, const Job& j, const std::string& road) {
        EXPECT_TRUE(test::ends_within(job, 5s)) << road << ": the job " << job << " is still there";
        std::string left;
        for (const auto& p : test::end_left_behind(root().string(), 5s)) left += "\n  " + std::to_string(p.pid) + ": " + p.command;
        EXPECT_TRUE(left.empty()) << road << ": still running:" << left;
        EXPECT_FALSE(fs::exists(j.late)) << road;
        if (j.kind == Kind::Handler) {
            EXPECT_TRUE(fs::exists(j.termed)) << road << ": the job never got SIGTERM";
        }
    }

    void TearDown() override {
        for (const auto& s : m_sessions) claude_stream::stop(s);
        (void)test::end_all_of(root().string());
        QuitAgentsTest::TearDown();
    }

    std::vector<std::string> m_sessions;
};

TEST_F(AgentJobsTest, AStopOfAHeadlessChatEndsTheJobsItDetachedByEveryRoad) {
    for (const Road& road : kRoads) {
        const std::string session = fmt::format("chat-{}", m_sessions.size());
        const Job job = job_by(road, root(), session);
        const std::int32_t claude = claude_runs(session, job.command);
        ASSERT_GT(claude, 0) << road.name;
        const pid_t pid = detached_job(job, claude, road);
        ASSERT_GT(pid, 0);
        claude_stream::stop(session);
        all_gone(pid, job, road.name);
    }
}

TEST_F(AgentJobsTest, AStopOfAProtocolAgentEndsTheJobsItDetachedByEveryRoad) {
    int n = 0;
    for (const Road& road : kRoads) {
        const std::string session = fmt::format("agent-{}", n++);
        const Job job = job_by(road, root(), session);
        const std::int32_t agent = acp_runs(session, job.command);
        ASSERT_GT(agent, 0) << road.name;
        const pid_t pid = detached_job(job, agent, road);
        ASSERT_GT(pid, 0);
        acp::stop(session);
        all_gone(pid, job, road.name);
    }
}

// The quit ends the jobs of every driven run, while a job detached in a
// terminal lives on, as it does after any terminal closes; the job of a chat
// whose Claude Code ended by itself has ended with it.
TEST_F(AgentJobsTest, TheQuitEndsEveryDrivenRunsJobsAndLeavesATerminalsJob) {
    std::vector<std::pair<pid_t, Job>> jobs;
    for (const Road& road : kRoads) {
        const std::string chat = fmt::format("chat-{}", jobs.size());
        const Job by_claude = job_by(road, root(), chat);
        const std::int32_t claude = claude_runs(chat, by_claude.command);
        ASSERT_GT(claude, 0) << road.name;
        jobs.emplace_back(detached_job(by_claude, claude, road), by_claude);
        const std::string agent = fmt::format("agent-{}", jobs.size());
        const Job by_agent = job_by(road, root(), agent);
        const std::int32_t program = acp_runs(agent, by_agent.command);
        ASSERT_GT(program, 0) << road.name;
        jobs.emplace_back(detached_job(by_agent, program, road), by_agent);
    }
    // A chat whose Claude Code ended after its turn: out of the registry, and
    // its job gone with it, taken by its supervisor.
    const Job ended = job_by(kRoads[1], root(), "ended");
    fake->scenario({{"stream",
                     {{"steps", Json::array({{{"expect", {{"type", "user"}}}},
                                             {{"bash", ended.command}},
                                             {{"out", {{"type", "result"}, {"subtype", "success"}}}},
                                             {{"exit", 0}}})}}}});
    {
        const auto q = platform::Syntax(platform::Syntax::Posix);
        claude_stream::Spawn s{.session = "ended",
                               .agent = "claude",
                               .argv = platform::headless_argv(platform::AgentLaunch{
                                   .syntax = platform::Syntax::Posix,
                                   .assign = {},
                                   .moved = {},
                                   .command = q.quote(test::FakeClaude::program().string()) +
                                              " -p --input-format stream-json --output-format stream-json --verbose"
                                              " --permission-prompt-tool stdio --session-id " + kSid,
                                   .shell = "/bin/sh"}),
                               .cwd = home().string(),
                               .env = fake->env(),
                               .files = {},
                               .claude_session = kSid,
                               .prompt = "Start the job"};
        auto started = claude_stream::start(std::move(s), [keep = m_chat, sink = claude_stream::app_sink(m_chat.get())](
                                                              const agents::AgentEnvelope& e) { sink(e); });
        ASSERT_TRUE(started) << started.error().message;
        ASSERT_TRUE(m_chat->wait_until(
            [](const std::vector<test::Event>& all) {
                for (const auto& e : all)
                    if (e.name == "pty-exit" && e.payload.value("id", "") == "ended") return true;
                return false;
            },
            60s));
        EXPECT_FALSE(claude_stream::running("ended"));
        EXPECT_TRUE(test::ends_within(pid_in(ended.pid_file), 10s)) << "the job outlived its ended chat";
    }

    // A terminal's job, in a session of its own and let go by the shell
    // that started it: what survives a terminal's close.
    const Job kept = job_by(Road{"detached", "( setsid {} > /dev/null 2>&1 < /dev/null & )"}, root(), "terminal");
    pty::PtyManager terminals;
    auto shell = terminals.spawn(m_chat.get(), "term",
                                 pty::SpawnPlan{.argv = {"/bin/sh", "-c", kept.command + "\necho up; sleep 100"},
                                                .cwd = home().string()});
    ASSERT_TRUE(shell) << shell.error().message;
    ASSERT_TRUE(m_chat->wait_output("term", "up"));
    const pid_t terminal_job = pid_in(kept.pid_file);

    const auto stopped = stop_agents(3s);
    EXPECT_EQ(stopped.left, 0u);
    for (const auto& [pid, job] : jobs) EXPECT_TRUE(test::ends_within(pid, 5s)) << job.pid_file << ": still there";
    // The terminal and its job, each with its sleep, are all that is left.
    for (const auto& p : test::processes_of(root().string())) {
        const pid_t sid = ::getsid(p.pid);
        EXPECT_TRUE(sid == terminal_job || sid == static_cast<pid_t>(*shell)) << p.pid << ": " << p.command;
    }
    EXPECT_TRUE(alive(terminal_job)) << "the terminal's job ended with the agents";
    (void)terminals.kill("term");
    EXPECT_TRUE(alive(terminal_job)) << "the terminal's job ended with the terminal";
    for (const auto& [pid, job] : jobs) EXPECT_FALSE(fs::exists(job.late)) << job.late;
}

// A process table's lines and the trees found in it.
TEST(QuitAgentsTrees, TheTreeHoldsTheGroupTheSessionAndTheDescendants) {
    auto stat = [](int pid, int ppid, int pgrp, int sid, char state = 'S') {
        ProcessEntry e;
        const std::string text = std::to_string(pid) + " (a (b) c) " + state + " " + std::to_string(ppid) + " " +
                                 std::to_string(pgrp) + " " + std::to_string(sid) +
                                 " 0 -1 4194560 10 0 0 0 1 2 0 0 20 0 1 0 " + std::to_string(1000 + pid) + " 1 2 3";
        EXPECT_TRUE(parse_stat(text, e)) << text;
        return e;
    };
    const std::vector<ProcessEntry> table{
        stat(1, 0, 1, 1),          // init
        stat(50, 1, 50, 50),       // this process
        stat(100, 50, 100, 50),    // an agent leading its group
        stat(101, 100, 100, 50),   // its program under the wrapper
        stat(102, 101, 102, 102),  // a tool in a session of its own
        stat(103, 102, 102, 102),  // that tool's child
        stat(104, 1, 100, 50),     // left in the agent's group, its parent gone
        stat(200, 50, 200, 50),    // another program of this process
        stat(300, 1, 300, 300, 'Z'),
    };
    EXPECT_EQ(table[5].started, 1103u);
    EXPECT_EQ(table[8].state, 'Z');

    struct Case {
        std::vector<std::int32_t> roots;
        std::vector<std::int32_t> tree;
    };
    const std::vector<Case> cases{
        {{100}, {100, 101, 102, 103, 104}},
        {{102}, {102, 103}},
        {{100, 200}, {100, 101, 102, 103, 104, 200}},
        {{50}, {}},  // this process is never its own target
        {{1}, {}},
        {{999}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::int32_t> got;
        for (const auto& p : trees_of(c.roots, table, 50)) got.push_back(p.pid);
        EXPECT_EQ(got, c.tree) << "roots " << c.roots.front();
    }
}

TEST(QuitAgentsTrees, TextThatIsNoStatLineIsRefused) {
    ProcessEntry e;
    for (const char* text : {"", "12", "12 (sh) S", "x (sh) S 1 2 3 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 5",
                             "12 (sh) S 1 2 3 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0"})
        EXPECT_FALSE(parse_stat(text, e)) << text;
}

}  // namespace
}  // namespace corvex::app
