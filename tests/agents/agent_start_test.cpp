// `agent_start`: its refusals, the request it builds, the held-back first
// prompt, a stop during the preparation, and a failed driver start.
#include "agents/agent_start.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "agents/command_runner.hpp"
#include "agents/control.hpp"
#include "agents/drivers.hpp"
#include "agents/fake_driver.hpp"
#include "agents/neighbours.hpp"
#include "agents/guard.hpp"
#include "attach/agents_link.hpp"
#include "attach/registers.hpp"
#include "session_start/claude_start.hpp"
#include "session_start/driven_commands.hpp"
#include "support/fixtures.hpp"

namespace corvex::agents {
namespace {

using fakes::FakeDriver;

// Shared by the stand-ins below: what they were asked, in order.
struct Log {
    // Guards lines, because a start may run on a second thread while the test thread stops the
    // session.
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(std::string line) {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
    }
    // Returns a copy made under the lock, so a test compares a fixed snapshot.
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

// Writes the calls that change registrations to the log, one line each. The briefs, dir and
// cloud_server leave no line, so the expected logs in the tests list state changes only. The log
// is held by reference and has to outlive this object.
class Orchestrator final : public OrchestratorLink {
public:
    explicit Orchestrator(Log& log) : m_log(log) {}
    // While this is empty, an Orchestrator start is refused with the sentence about its folder;
    // tests that need one set it first.
    std::optional<std::filesystem::path> folder;

    void forget_conversation(const std::string& s) override { m_log.add("forget_conversation " + s); }
    // The tag in front of the text shows in the driver's prompt which of the two briefs was
    // applied.
    std::string with_brief(const std::string&, std::string text) override { return "<queen brief>" + text; }
    std::string with_worker_brief(const std::string&, std::string text) override { return "<worker brief>" + text; }
    void forget_worker(const std::string& s) override { m_log.add("forget_worker " + s); }
    void registration(const std::string& s, SessionEvent e, bool queen) override {
        m_log.add("registration " + s + (e == SessionEvent::Started ? " started" : " ended") + (queen ? " queen" : ""));
    }
    std::optional<std::filesystem::path> dir() override { return folder; }
    Result<McpServer> cloud_server(const std::string&) override {
        return McpServer{.name = "cloud", .command = "/app", .args = {"mcp"}, .env = {}};
    }
    void register_conversation(const std::string& s, const std::string& agent, bool ask) override {
        m_log.add("register_conversation " + s + " " + agent + (ask ? " ask" : ""));
    }
    void started(const std::string& s, bool resumed) override {
        m_log.add("started " + s + (resumed ? " resumed" : ""));
    }
    void register_worker(const std::string& s, const std::string& agent,
                         const std::optional<std::string>& decisions) override {
        // A worker registered without decisions is logged with a dash, so that case differs from
        // an empty text.
        m_log.add("register_worker " + s + " " + agent + " " + decisions.value_or("-"));
    }

private:
    Log& m_log;
};

// The real attachment (tickets, report, preparation) with the session
// variables and the companion lookup of the test's own.
class Attach final : public attach::AgentsLink {
public:
    // Decides whether a worker is guided: with a path it is registered and its prompt held back,
    // without one it is forgotten and the prompt goes out with the start.
    std::optional<std::filesystem::path> companion;
    // SHARED is set here and again in prepare_spawn with another value, so a test can see which
    // one wins and in which position.
    EnvPairs session_env(const std::string& s) override { return {{"COR_VEX_SESSION_ID", s}, {"SHARED", "gateway"}}; }
    EnvPairs prepare_spawn(const std::string& folder, const std::optional<std::string>& role, bool) override {
        return {{"COR_VEX_AGENT_ROLE", role.value_or("worker")}, {"SHARED", "prep"}, {"COR_VEX_PROJECT_ROOT", folder}};
    }
    std::optional<std::filesystem::path> binary() override { return companion; }
};

// Model access whose environment can be held back until the test lets it go.
class Access final : public AccessLink {
public:
    // Reports its arrival first and then waits while hold is set. The wait gives up the mutex,
    // which lets wait_entered and release get in. With hold false it passes straight through. The
    // returned value carries agent and kind, so a request shows what was asked for.
    EnvPairs session_env_at(const std::string& agent, const std::string&, int kind,
                            std::optional<std::uint16_t>) override {
        std::unique_lock lock(m_mutex);
        m_entered = true;
        m_cv.notify_all();
        // Both directions share one condition variable, so each wait checks its own predicate and
        // the wake-ups go to all waiters.
        m_cv.wait(lock, [&] { return !hold; });
        return {{"ACCESS_FOR", agent + "/" + std::to_string(kind)}};
    }
    // Blocks until a start has reached the model access step. The flag is not reset, so it marks
    // only the first arrival on this object.
    void wait_entered() {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return m_entered; });
    }
    void release() {
        std::lock_guard lock(m_mutex);
        hold = false;
        m_cv.notify_all();
    }
    // Set by the test before it launches the thread that starts the session; after that it changes
    // under the mutex in release.
    bool hold = false;

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_entered = false;
};

// Wires a fake driver and recording links into the start command's real policy. Each test gets new
// objects, so logs and requests begin empty. Tests change the links or a copy of the arguments,
// call agent_start, then read the log and the driver's requests.
class AgentStart : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        register_driver(driver);
        set_neighbours(Neighbours{.data_dir = [this]() -> Result<std::filesystem::path> { return app_data(); }});
        // This fixed text comes back as the decisions of a guided worker's register_worker line.
        session_start::set_team_rules([](const std::string&) -> std::optional<std::string> {
            return "Team rules (binding, apply to every answer): none";
        });
    }

    // The start command's policy, with this test's attachment and model access handed in.
    StartArgs args(const std::string& agent = "codex") const {
        // Takes the real policy, so its role and model rules stay in force, and replaces only the
        // three links. A new StartArgs is built on each call, so a test can alter its own without
        // touching another's. With person true, agents that run tools without approval are not
        // refused for that reason.
        StartPolicy policy = session_start::start_policy();
        policy.orchestrator = orchestrator;
        policy.attach = attach;
        policy.access = access;
        return StartArgs{.id = "ws-1", .agent = agent, .cwd = "/work/project", .person = true, .policy = policy};
    }
    // Flattens each operation into one string, such as "start ws-1", so order and arguments are
    // compared together.
    std::vector<std::string> driver_ops() const {
        std::vector<std::string> out;
        for (const auto& op : driver->ops()) {
            std::string line = op.what;
            for (const auto& a : op.args) line += " " + a;
            out.push_back(line);
        }
        return out;
    }

    // Declared before the orchestrator, which keeps a reference to it: members are built in this
    // order and destroyed in reverse.
    Log log;
    // Takes the place of the "acp" driver, which the codex profile names. Aider names "terminal",
    // so its start gets as far as the driver check and is refused there.
    std::shared_ptr<FakeDriver> driver = std::make_shared<FakeDriver>("acp");
    std::shared_ptr<Orchestrator> orchestrator = std::make_shared<Orchestrator>(log);
    std::shared_ptr<Attach> attach = std::make_shared<Attach>();
    std::shared_ptr<Access> access = std::make_shared<Access>();
};

TEST_F(AgentStart, RefusesInTheOrderOfItsChecks) {
    struct Case {
        std::string agent;
        bool person;
        bool queen;
        std::string sentence;
    };
    // The rows pin the order of the checks. Aider started by another caller is refused over
    // approval, and only with person true does it reach the missing driver. Codex as Orchestrator
    // passes the capability check and stops at the unset folder.
    for (const auto& c : std::vector<Case>{
             {"Claude", true, false, "Unknown agent: Claude"},
             {"claude", true, true, "Claude Code starts in a terminal (spawn_session)."},
             {"aider", true, true, "Aider cannot run the Orchestrator."},
             {"codex", false, true, "The Orchestrator's folder is not set up."},
             {"qwen", false, false, "Qwen Code runs tools without asking for approval: only the person can start it."},
             {"aider", false, false, "Aider runs tools without asking for approval: only the person can start it."},
             {"aider", true, false, "The terminal driver is not available in this build."},
         }) {
        StartArgs a = args(c.agent);
        a.person = c.person;
        a.queen = c.queen;
        auto started = agent_start(a);
        ASSERT_FALSE(started) << c.agent;
        EXPECT_EQ(started.error().message, c.sentence) << c.agent;
    }
    EXPECT_TRUE(driver->requests().empty());
    EXPECT_TRUE(log.all().empty()) << "a refused start leaves no trace";
}

TEST_F(AgentStart, APlainSessionGetsItsPromptAndItsEnvironmentInOrder) {
    // Goes through the command with JSON arguments instead of args(), so the argument names are
    // covered too. The empty resumeId has to arrive as no resume at all, while the blanks around
    // the prompt are kept.
    auto started = fakes::run_command("agent_start", {{"id", "ws-1"},
                                                      {"agent", "codex"},
                                                      {"cwd", "/work/project"},
                                                      {"resumeId", ""},
                                                      {"prompt", "  fix it  "},
                                                      {"files", {"/tmp/a.png"}}},
                                      attach, access, session_start::orchestrator_gate(), orchestrator);
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(started->dump(), R"({"pid":7,"agent_session_id":"agent-1"})");
    auto requests = driver->requests();
    ASSERT_EQ(requests.size(), 1u);
    const StartRequest& r = requests[0];
    EXPECT_EQ(r.cwd, "/work/project");
    EXPECT_EQ(r.prompt, "  fix it  ");
    EXPECT_EQ(r.files, std::vector<std::string>{"/tmp/a.png"});
    EXPECT_EQ(r.resume, std::nullopt);
    // session_env gives the session id and SHARED=gateway. prepare_spawn then replaces SHARED in
    // place, which keeps it second with the value prep, and its two new names go to the end.
    const EnvPairs gateway = {{"COR_VEX_SESSION_ID", "ws-1"},
                              {"SHARED", "prep"},
                              {"COR_VEX_AGENT_ROLE", "worker"},
                              {"COR_VEX_PROJECT_ROOT", "/work/project"}};
    // The order is the session's own variable, then the gateway pairs, then model access.
    EnvPairs env = {{"CORVEX_WS_SESSION", "ws-1"}};
    env.insert(env.end(), gateway.begin(), gateway.end());
    env.emplace_back("ACCESS_FOR", "codex/1");  // started by another caller
    EXPECT_EQ(r.env, env);
    ASSERT_EQ(r.mcp_servers.size(), 1u);
    EXPECT_EQ(r.mcp_servers[0].name, "cor-vex");
    EXPECT_EQ(r.mcp_servers[0].env, gateway) << "the companion's server gets the gateway pairs only";
    EXPECT_FALSE(r.rules.governed) << "the Orchestrator's rules do not govern a worker";
    // No companion is set, so the worker is forgotten rather than registered, and both forgets
    // come before the registration.
    EXPECT_EQ(log.all(), (std::vector<std::string>{"forget_conversation ws-1", "forget_worker ws-1",
                                                   "registration ws-1 started"}));
    EXPECT_EQ(driver_ops(), std::vector<std::string>{"start ws-1"});
    // The temporary returned by lock() lives to the end of the full expression, so the map is
    // compared while it is held.
    EXPECT_EQ(**running().lock(), (RunningMap{{"ws-1", "acp"}}));

    // Blank prompts are none.
    StartArgs blank = args();
    blank.prompt = "   ";
    ASSERT_TRUE(agent_start(blank));
    EXPECT_EQ(driver->requests().back().prompt, std::nullopt);
}

TEST_F(AgentStart, AGuidedWorkerGetsTheHeldBackPromptWithItsBrief) {
    attach->companion = "/usr/local/bin/cor-vex";
    StartArgs a = args();
    a.prompt = "go";
    a.files = std::vector<std::string>{"/tmp/a.txt"};
    ASSERT_TRUE(agent_start(a));
    // The driver starts with neither prompt nor files. They follow as a separate prompt operation,
    // where the brief comes first and the file path is appended after a blank.
    EXPECT_EQ(driver->requests()[0].prompt, std::nullopt);
    EXPECT_TRUE(driver->requests()[0].files.empty());
    EXPECT_EQ(driver_ops(), (std::vector<std::string>{"start ws-1", "prompt ws-1 <worker brief>go /tmp/a.txt"}));
    EXPECT_EQ(log.all(),
              (std::vector<std::string>{"forget_conversation ws-1",
                                        "register_worker ws-1 codex Team rules (binding, apply to every answer): none",
                                        "registration ws-1 started"}));

    // Resuming its own conversation: the guide is forgotten before the prompt.
    StartArgs resumed = a;
    resumed.resume_id = "agent-1";
    ASSERT_TRUE(agent_start(resumed));
    // Only the last line is compared, since the log still holds the lines of the first start.
    EXPECT_EQ(log.all().back(), "forget_worker ws-1");
    EXPECT_EQ(driver->requests().back().resume, "agent-1");
}

TEST_F(AgentStart, TheOrchestratorStartsInItsFolderWithoutRole) {
    // This folder replaces the cwd from args(), which the request's cwd proves below.
    orchestrator->folder = root() / "queen";
    StartArgs a = args();
    a.queen = true;
    a.queen_ask = true;
    a.person = false;
    // An unknown role does no harm here: the Orchestrator's start takes no role, so its guard
    // stays empty.
    a.role = "no-such-role";
    a.prompt = "hello";
    EXPECT_TRUE(a.policy.judge_write && a.policy.auto_allow) << "the app's policy brings the Orchestrator's rules";
    a.policy.judge_write = [](const std::filesystem::path& cwd, const std::string& path) -> std::optional<std::string> {
        return "judged " + path + " in " + cwd.string();
    };
    a.policy.auto_allow = [](const std::string& ws, const Json&) -> std::optional<std::string> { return "allow " + ws; };
    ASSERT_TRUE(agent_start(a));
    const StartRequest r = driver->requests()[0];
    EXPECT_EQ(r.cwd, (root() / "queen").string());
    EXPECT_EQ(r.guard, Guard{});
    // Its session carries the Orchestrator's rules from the start's policy.
    EXPECT_TRUE(r.rules.governed);
    ASSERT_TRUE(r.rules.judge_write && r.rules.auto_allow);
    EXPECT_EQ(r.rules.judge_write("/q", "go.mod"), "judged go.mod in /q");
    EXPECT_EQ(r.rules.auto_allow("ws-1", Json::object()), "allow ws-1");
    EXPECT_EQ(r.mcp_servers.back().name, "cloud");
    // The kind is 2 for the Orchestrator, against 1 for a worker started by another caller.
    EXPECT_EQ(r.env.back(), (std::pair<std::string, std::string>{"ACCESS_FOR", "codex/2"}));
    // The conversation is registered where a worker's start would forget it, and "started" comes
    // only after the registration.
    EXPECT_EQ(log.all(), (std::vector<std::string>{"register_conversation ws-1 codex ask", "forget_worker ws-1",
                                                   "registration ws-1 started queen", "started ws-1"}));
    // The prompt is held back although no companion is set, and it arrives with the Orchestrator's
    // brief.
    EXPECT_EQ(driver_ops(), (std::vector<std::string>{"start ws-1", "prompt ws-1 <queen brief>hello"}));
}

TEST_F(AgentStart, AStopDuringThePreparationCancelsTheStart) {
    access->hold = true;
    // The start needs its own thread, because it blocks inside model access. With a deferred
    // launch it would not run before get(), and wait_entered would wait forever.
    auto start = std::async(std::launch::async, [&] { return agent_start(args()); });
    access->wait_entered();
    // Must come after wait_entered and before release; only then does the stop fall inside the
    // preparation. In another order the start could finish first or not yet have begun.
    stop_session("ws-1", *attach, *orchestrator);
    access->release();
    auto started = start.get();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, "start cancelled");
    EXPECT_TRUE(driver->requests().empty());
}

TEST_F(AgentStart, AFailedDriverStartUndoesTheRegistrations) {
    driver->error = "codex-acp was not found on the login PATH. Install it, then start the session again.";
    auto started = agent_start(args());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, driver->error);
    // The first three lines are the normal start and the last three undo it, with the ended
    // registration at the end.
    EXPECT_EQ(log.all(), (std::vector<std::string>{"forget_conversation ws-1", "forget_worker ws-1",
                                                   "registration ws-1 started", "forget_conversation ws-1",
                                                   "forget_worker ws-1", "registration ws-1 ended"}));
    EXPECT_TRUE((**running().lock()).empty());
}

// A start nobody gave its rules refuses rather than running unguarded; the
// Orchestrator, which has no role, needs none.
TEST_F(AgentStart, AStartGivenNoRulesIsRefused) {
    // A rule that is given but restricts nothing. This differs from an empty function, which
    // counts as no rule and leads to a refusal.
    const RoleGuard no_guard = [](const AgentProfile&, const std::optional<std::string>&) -> Result<Guard> {
        return Guard{};
    };
    // An empty optional means that the model is not refused.
    const ModelRefusal refuses_none = [](const AgentProfile&, const std::optional<std::string>&) {
        return std::optional<std::string>();
    };
    struct Case {
        const char* what;
        RoleGuard guard;
        ModelRefusal refusal;
        std::optional<std::string> sentence;
    };
    for (const auto& c : std::vector<Case>{
             {"no rules", {}, {}, std::string(kNoRoleRules)},
             {"no role rules", {}, refuses_none, std::string(kNoRoleRules)},
             {"no model check", no_guard, {}, std::string(kNoModelCheck)},
             {"both", no_guard, refuses_none, std::nullopt},
         }) {
        StartArgs a = args();
        a.policy.role_guard = c.guard;
        a.policy.corvex_refusal = c.refusal;
        auto started = agent_start(a);
        if (c.sentence) {
            ASSERT_FALSE(started) << c.what;
            EXPECT_EQ(started.error().message, *c.sentence) << c.what;
        } else {
            EXPECT_TRUE(started) << c.what << ": " << started.error().message;
        }
    }
    EXPECT_EQ(driver->requests().size(), 1u) << "only the start given both rules ran";

    orchestrator->folder = root() / "queen";
    StartArgs queen = args();
    queen.queen = true;
    queen.policy.role_guard = {};
    queen.policy.corvex_refusal = {};
    EXPECT_TRUE(agent_start(queen));

    // Changing a role without the rules gives the same refusal as a start without them.
    const auto refused = set_role("ws-1", "codex", "ops", RoleGuard{}, nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, kNoRoleRules);
}

// A start given its rules but none of the parts it prepares the session with
// runs on their stand-ins: it reaches none of the parts the app has wired
// (here the test's own), so no attachment report is kept, no model access
// or gateway pairs are added and the Orchestrator registers nothing.
TEST_F(AgentStart, AStartGivenNoPartsRunsOnTheStandInsNotOnTheWiredOnes) {
    // Set on the test's own attachment, which the start below is not given. If the start reached
    // it anyway, the prompt would be held back and the check on r.prompt would fail.
    attach->companion = "/usr/local/bin/cor-vex";
    StartArgs a = args();
    a.policy.orchestrator = nullptr;
    a.policy.attach = nullptr;
    a.policy.access = nullptr;
    a.policy.acp = nullptr;
    a.prompt = "go";
    ASSERT_TRUE(agent_start(a));
    const StartRequest r = driver->requests().at(0);
    // Only the session's own variable is left: no gateway pairs and no ACCESS_FOR.
    EXPECT_EQ(r.env, (EnvPairs{{"CORVEX_WS_SESSION", "ws-1"}}));
    EXPECT_EQ(r.prompt, "go") << "without the companion no worker is guided, so the prompt is not held back";
    EXPECT_TRUE(log.all().empty());
    EXPECT_EQ(attach::report_of("ws-1"), std::nullopt);

    // The same start given the wired parts keeps its report.
    ASSERT_TRUE(agent_start(args()));
    EXPECT_TRUE(attach::report_of("ws-1").has_value());
    EXPECT_FALSE(log.all().empty());
}

TEST(MergeEnv, ReplacesInPlaceAndAppendsNewNames) {
    // B takes the new value and keeps its second place, while C is appended.
    EXPECT_EQ(merge_env({{"A", "1"}, {"B", "2"}}, {{"B", "3"}, {"C", "4"}}),
              (EnvPairs{{"A", "1"}, {"B", "3"}, {"C", "4"}}));
}

}  // namespace
}  // namespace corvex::agents
