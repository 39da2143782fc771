// The driver's start: the program, its environment, the MCP servers, the
// project root and the companion's client calls; the application sink; the
// driver reached through the agent runtime's commands.
#include "acp/app_sink.hpp"
#include "acp/driver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "acp/acp_fixture.hpp"
#include "acp/session.hpp"
#include "agents/command_runner.hpp"
#include "agents/control.hpp"
#include "agents/drivers.hpp"
#include "agents/neighbours.hpp"
#include "companion/acp.hpp"
#include "support/answer_check.hpp"
#include "support/fake_corvex.hpp"

namespace corvex::acp {
namespace {

namespace fs = std::filesystem;
using testing::events_of;

// Fixture for the start tests, which look at what the fake agent was started with and what it was
// sent.
class Driver : public testing::AcpTest {
protected:
    // The session/new the fake received last.
    Json session_new() {
        // A test may start several sessions that all land in the same record, so the search runs
        // to the end and keeps the last match. Without one the result is null.
        Json last;
        for (const auto& m : received()) {
            // The object check comes first because value() throws on any other kind of JSON.
            if (m.is_object() && m.value("method", "") == "session/new") last = m;
        }
        return last;
    }
};

TEST_F(Driver, StartsTheAgentWithACleanedEnvironment) {
    // Two of these variables share a prefix with ones that must go and yet have to survive:
    // CLAUDE_CONFIG_DIR and COR_VEX_DATA_DIR. Dropping everything under a prefix would fail the
    // test.
    test::ScopedEnv a("CLAUDECODE", "1"), b("CLAUDE_CODE_ENTRYPOINT", "cli"), c("CLAUDE_CONFIG_DIR", "/claude"),
        d("COR_VEX_ACTIVE", "1"), e("COR_VEX_SESSION_ID", "old"), f("COR_VEX_DATA_DIR", "/kept");
    auto r = request();
    r.profile.launch.args = {"--acp", "x y"};
    r.profile.launch.env = {{"CLAUDE_MODEL", "from-profile"}, {"SHARED", "profile"}};
    // SHARED is set by the profile and by the request, to show which one has the last word.
    r.env.emplace_back("SHARED", "request");
    auto started = start(r);
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_TRUE(started->pid);
    Json seen = started_with();
    EXPECT_EQ(seen["argv"].dump(), R"(["--acp","x y"])");
    EXPECT_EQ(seen["cwd"], (root() / "work").string());
    const Json& env = seen["env"];
    for (const char* gone : {"CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT", "COR_VEX_ACTIVE", "COR_VEX_SESSION_ID"})
        EXPECT_FALSE(env.contains(gone)) << gone;
    EXPECT_EQ(env["CLAUDE_CONFIG_DIR"], "/claude");
    EXPECT_EQ(env["COR_VEX_DATA_DIR"], "/kept");
    EXPECT_EQ(env["CLAUDE_MODEL"], "from-profile");
    // The request's pairs are applied over the profile's, so "request" replaces "profile".
    EXPECT_EQ(env["SHARED"], "request");
    EXPECT_EQ(env["CORVEX_WS_SESSION"], "ws-test-0001");
    // The login PATH (a Python launcher may put its own folders in front).
    EXPECT_TRUE(env["PATH"].get<std::string>().ends_with(*login_path())) << env["PATH"];
}

TEST_F(Driver, RefusesWhatCannotStart) {
    auto missing = request();
    missing.profile.launch.binary = "no-such-agent";
    EXPECT_EQ(start(missing).error().message,
              "no-such-agent was not found on the login PATH. Install it, then start the session again.");

    auto adapter = request();
    adapter.profile.launch.binary = "no-such-agent";
    adapter.profile.launch.adapter = "@scope/bridge";
    // An adapter that no bridge label is known for changes nothing: the user is told about the
    // missing binary as before.
    EXPECT_EQ(start(adapter).error().message,
              "no-such-agent was not found on the login PATH. Install it, then start the session again.");
    // Once the package has a label, the advice changes from installing the binary to setting up
    // the bridge.
    seams.bridge_label = [](const std::string& package) -> std::optional<std::string> {
        if (package == "@scope/bridge") return "the Scope bridge";
        return std::nullopt;
    };
    EXPECT_EQ(start(adapter).error().message,
              "Needs the Scope bridge: set it up in Settings \u203a Agents & models, then start the session again.");

    auto nowhere = request();
    nowhere.cwd = (root() / "nowhere").string();
    EXPECT_EQ(start(nowhere).error().message, nowhere.cwd + " is not a folder");

    // The script is found on the PATH, but its interpreter does not exist, so the failure comes
    // from running it. The system reports that as "No such file" although the named file is there.
    fake_program("broken-agent", "#!/no/such/interpreter\n");
    auto broken = request();
    broken.profile.launch.binary = "broken-agent";
    EXPECT_EQ(start(broken).error().message, (bin() / "broken-agent").string() + ": No such file or directory (os error 2)");
    // None of the failed starts may leave a connection behind under the id.
    EXPECT_FALSE(conn("ws-test-0001"));
}

TEST_F(Driver, AnInstalledAdapterRunsBeforeTheBinary) {
    // A launcher that runs whatever it is given, in the way a runtime runs an adapter's script.
    fake_program("node-ish", "#!/bin/sh\nexec \"$@\"\n");
    seams.installed_bridge = [this](const std::string& package) -> std::optional<Installed> {
        if (package != "@scope/bridge") return std::nullopt;
        return Installed{(bin() / "node-ish").string(), {(bin() / "fake-acp").string(), "--bridged"}};
    };
    auto r = request();
    r.profile.launch.adapter = "@scope/bridge";
    r.profile.launch.args = {"--launch"};
    ASSERT_TRUE(start(r));
    // The launcher uses up the path of fake-acp, so the fake sees only what follows it: first the
    // adapter's own argument, then those of the profile.
    EXPECT_EQ(started_with()["argv"].dump(), R"(["--bridged","--launch"])");
}

TEST_F(Driver, SettlesTheMcpServers) {
    fake_program("tool-x", "#!/bin/sh\n");
    test::FakeCorvex companion(bin(), root());
    // The lookup must be asked about the session's working folder. What it returns is expected in
    // the companion server's environment below.
    seams.root_env = [this](const fs::path& folder) {
        EXPECT_EQ(folder, root() / "work");
        return agents::EnvPairs{{"COR_VEX_PROJECT_ROOT", "/project"}};
    };
    auto r = request();
    // Three kinds of command: a bare name that is on the PATH, an absolute path, and a bare name
    // that is not found. The first becomes a full path and the other two are passed on as written.
    r.mcp_servers = {{.name = "x", .command = "tool-x", .args = {}, .env = {}},
                     {.name = "abs", .command = "/opt/tool-x", .args = {}, .env = {}},
                     {.name = "lost", .command = "not-here", .args = {}, .env = {}}};
    ASSERT_TRUE(start(r));
    Json servers = session_new()["params"]["mcpServers"];
    // Three servers were requested. The fourth is the companion's own, added last because its
    // program is present and the request does not name it.
    ASSERT_EQ(servers.size(), 4u);
    EXPECT_EQ(servers[0]["command"], (bin() / "tool-x").string());
    EXPECT_EQ(servers[1]["command"], "/opt/tool-x");
    EXPECT_EQ(servers[2]["command"], "not-here");
    EXPECT_EQ(servers[3].dump(), Json({{"name", "cor-vex"},
                                       {"command", (bin() / "cor-vex").string()},
                                       {"args", Json::array()},
                                       {"env", Json::array({{{"name", "COR_VEX_PROJECT_ROOT"}, {"value", "/project"}}})}})
                                     .dump());

    // The request's own companion server wins, and keeps a root it already has.
    auto own = request("ws-test-0002");
    // A server of the same name keeps the companion's from being added, and its root /r is not
    // replaced by the /project that the seam still offers.
    own.mcp_servers = {{.name = "cor-vex", .command = "/mine", .args = {}, .env = {{"COR_VEX_PROJECT_ROOT", "/r"}}}};
    ASSERT_TRUE(start(own));
    servers = session_new()["params"]["mcpServers"];
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0]["env"].dump(), R"([{"name":"COR_VEX_PROJECT_ROOT","value":"/r"}])");
}

TEST(DefaultMcpServers, CloudOnlyForTheProgramsOwnName) {
    // The decision rests on the file name alone. An ending of .exe or .EXE is accepted but the
    // mixed .Exe is not, and a name with an underscore or an extra character does not match.
    struct Case {
        const char* self;
        bool cloud;
    } cases[] = {
        {"/opt/corvex/corvex-workspace", true}, {"/x/corvex-workspace.exe", true}, {"/x/corvex-workspace.EXE", true},
        {"/x/Corvex Code", true},               {"/x/corvex_workspace", false},    {"/x/corvex-workspace.Exe", false},
        {"/x/corvex-workspace2", false},
    };
    for (const auto& c : cases) {
        auto servers = default_mcp_servers(fs::path(c.self));
        bool cloud = false;
        for (const auto& s : servers) {
            if (s.name != "cloud") continue;
            cloud = true;
            // The cloud server is this same program started again with the argument mcp, so the
            // command must be the very path that was passed in.
            EXPECT_EQ(s.command, c.self);
            EXPECT_EQ(s.args, std::vector<std::string>{"mcp"});
        }
        EXPECT_EQ(cloud, c.cloud) << c.self;
    }
}

TEST(DefaultMcpServers, CloudNamesADataFolderThatXdgMoves) {
    // An agent may hand the server no XDG variable at all (Codex passes HOME,
    // PATH and a few more): the app's own data folder goes with the entry.
    struct Case {
        std::optional<std::string> xdg;
        agents::EnvPairs env;
    } cases[] = {
        {"/run/data", {{"XDG_DATA_HOME", "/run/data"}}},
        {std::nullopt, {}},
        {"", {}},
        {"relative/data", {}},
    };
    for (const auto& c : cases) {
        // Sets the variable for one round of the loop, or removes it when the case has no value,
        // and puts the old state back at the end of the round.
        test::ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        auto servers = default_mcp_servers(fs::path("/opt/corvex/corvex-workspace"));
        ASSERT_FALSE(servers.empty());
        EXPECT_EQ(servers.back().name, "cloud");
        // Only an absolute folder is handed on. A relative one adds nothing, in line with the XDG
        // rule that such paths are to be ignored.
        EXPECT_EQ(servers.back().env, c.env) << c.xdg.value_or("(unset)");
    }
}

TEST(DefaultMcpServers, TheBuiltProgramOffersTheCloudServer) {
    // The build names its executable as the check above expects.
    EXPECT_EQ(fs::path(CORVEX_BINARY).filename(), "corvex-workspace");
}

TEST_F(Driver, TheCompanionsServerGoesOnlyWithTheCompanion) {
    // No cor-vex on PATH: its server could only fail to start.
    auto r = request();
    // Both commands are missing, yet they are treated differently: the companion's server is
    // dropped, while a server the user asked for stays in the list and can fail visibly in the
    // agent.
    r.mcp_servers = {agents::corvex_mcp(), {.name = "lost", .command = "not-here", .args = {}, .env = {}}};
    ASSERT_TRUE(start(r));
    const Json servers = session_new()["params"]["mcpServers"];
    std::vector<std::string> names;
    for (const auto& server : servers) names.push_back(server["name"]);
    EXPECT_EQ(names, std::vector<std::string>{"lost"});
}

TEST_F(Driver, TheProjectRootIsGitsTopLevel) {
    test::GitRepo repo(root() / "repo");
    fs::create_directories(repo.path() / "sub");
    auto inside = request();
    inside.cwd = (repo.path() / "sub").string();
    ASSERT_TRUE(start(inside));
    // Git reports its top level with links resolved, so the expected path is resolved as well.
    // Otherwise a temporary folder behind a link would not compare equal.
    EXPECT_EQ((*conn("ws-test-0001"))->root, fs::canonical(repo.path()));
    ASSERT_TRUE(start(request("ws-test-0002")));
    // Outside a repository the root falls back to the session's working folder.
    EXPECT_EQ((*conn("ws-test-0002"))->root, root() / "work");
}

TEST_F(Driver, TheCompanionOffersClientCallsWhenItsHelpSucceeds) {
    test::FakeCorvex companion(bin(), root());
    const std::vector<std::string> help = {"client", "--help"};
    // The help command ending with 0 is what counts as offering client calls. The connection then
    // keeps the companion's path for them.
    companion.scenario({{"cli", Json::array({{{"args", help}, {"stdout", "usage: cor-vex client ...\n"}, {"exit", 0}}})}});
    ASSERT_TRUE(start());
    EXPECT_EQ((*conn("ws-test-0001"))->client_bin, bin() / "cor-vex");
    ASSERT_TRUE(start(request("ws-test-0002")));  // the same file is not asked again
    // Two sessions were started but the companion ran once: the result is remembered for the file
    // and not for the session.
    EXPECT_EQ(companion.count(help), 1);

    // Another version of the companion, which offers none: asked again.
    fs::remove(bin() / "cor-vex");
    fs::copy_file(test::FakeCorvex::source(), bin() / "cor-vex");
    companion.scenario({{"cli", Json::array({{{"args", help}, {"exit", 1}}})}});
    ASSERT_TRUE(start(request("ws-test-0003")));
    // The remembered yes must not outlive the file it belonged to. The replaced program fails the
    // same command, so the path stays unset.
    EXPECT_EQ((*conn("ws-test-0003"))->client_bin, std::nullopt);
    EXPECT_EQ(companion.count(help), 2);
}

TEST_F(Driver, AHangingCompanionHasNoClientCalls) {
    test::FakeCorvex companion(bin(), root());
    // The companion never returns from its help command, so only the time limit passed below can
    // end the check.
    companion.scenario({{"cli", Json::array({{{"args", {"client", "--help"}}, {"hang", true}}})}});
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_FALSE(has_client_calls(companion.program(), std::chrono::milliseconds(300)));
    // The bound is far above 300 ms to allow for a busy machine, but still under the default, so
    // falling back to that default would be noticed.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(12)) << "ended at its limit, not the 15 s default";
    // A program that does not exist is an ordinary no, not an error.
    EXPECT_FALSE(has_client_calls(root() / "absent"));
}

TEST_F(Driver, StartingAnIdAgainStopsTheFirstAgentFirst) {
    auto first = start();
    ASSERT_TRUE(first);
    auto second = start();
    ASSERT_TRUE(second);
    EXPECT_NE(first->pid, second->pid);
    // By the time the second start returns, the first process must be gone and also reaped,
    // because signal 0 still succeeds on a process that has ended but was not waited for.
    EXPECT_NE(::kill(static_cast<pid_t>(*first->pid), 0), 0);
    EXPECT_EQ(child_pid("ws-test-0001"), second->pid);
}

TEST_F(Driver, TheRuntimesCommandsReachTheSession) {
    scenario({{"on", {{"session/prompt", Json::array({{{"reply", {{"stopReason", "end_turn"}}}}})}}}});
    // The driver goes into the runtime's own table with this test's sink, so events caused by
    // commands end up in the log the test watches.
    agents::register_driver(std::make_shared<AcpDriver>(AcpDriver::Options{.sink = sink(), .limits = {}}));
    auto started = (*agents::driver("acp"))->start(request());
    ASSERT_TRUE(started) << started.error().message;
    // The session was started on the driver directly and not through a command, so the runtime has
    // to be told which driver runs this id before a command can find it.
    agents::note_running("ws-test-0001", "acp");

    auto prompted = agents::fakes::run_command("agent_prompt", {{"id", "ws-test-0001"}, {"text", "hi"}});
    ASSERT_TRUE(prompted) << prompted.error().message;
    // The prompt command returns without the turn's outcome. Waiting for turn_end makes sure the
    // turn is over before the next command.
    ASSERT_TRUE(log.wait_type("turn_end"));
    auto mode = agents::fakes::run_command("agent_set_mode", {{"id", "ws-test-0001"}, {"mode", "plan"}});
    ASSERT_TRUE(mode) << mode.error().message;
    // Nothing ever asked perm-1. An unknown question gets the same message as one that was settled
    // earlier.
    auto answer = agents::fakes::run_command(
        "agent_respond", {{"id", "ws-test-0001"}, {"requestId", "perm-1"}, {"optionId", "x"}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "This question was already answered.");

    const auto pid = *started->pid;
    ASSERT_TRUE(agents::fakes::run_command("agent_stop", {{"id", "ws-test-0001"}}));
    // Stopping goes on after the command has returned, so the connection and the process are
    // checked only after this wait.
    agents::await_stop("ws-test-0001");
    EXPECT_FALSE(conn("ws-test-0001"));
    EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);
}

TEST(Install, RegistersTheDriverAndTheRoleGuardLink) {
    install(nullptr);
    auto d = agents::driver("acp");
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)->id(), "acp");
    // No session has this id, so the refusal itself is the proof: the guard call went through the
    // link that install() set up and reached the lookup of sessions.
    auto guard = agents_link()->set_guard("ws-nobody", agents::Guard{});
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error().message, "This agent session is not running.");
}

TEST(AppSink, HandsOnOnlyEnvelopesThatFitTheEventModel) {
    // Payloads the page would refuse, to see which the sink passes on.
    const test::UncheckedEvents refused;
    // An agent event may be an object or an array in field order. The object may leave out raw and
    // the session id, but not the driver. The array needs all six places, so the one with five is
    // refused. The acp-terminal payloads are passed on whatever their shape.
    struct Case {
        command::Event name;
        const char* payload;
        bool delivered;
    } cases[] = {
        {"agent-event",
         R"({"ws_session":"w","agent_session_id":"s","agent":"a","driver":"acp","event":{"type":"mode","id":"plan"},"raw":{"x":1}})",
         true},
        {"agent-event", R"({"ws_session":"w","agent":"a","driver":"acp","event":{"type":"exit","reason":null}})", true},
        {"agent-event", R"(["w",null,"a","acp",{"type":"exit","reason":"r"},null])", true},
        {"agent-event", R"({"ws_session":"w","agent":"a","event":{"type":"exit","reason":null}})", false},
        {"agent-event", R"({"ws_session":"w","agent":"a","driver":"acp","event":{"type":"shrug"}})", false},
        {"agent-event", R"(["w",null,"a","acp",{"type":"exit","reason":"r"}])", false},
        {"agent-event", R"("text")", false},
        {"acp-terminal", R"({"anything":[1,2]})", true},
        {"acp-terminal", R"("not an envelope")", true},
    };
    for (const auto& c : cases) {
        test::EventHost host;
        Sink sink = app_sink(&host);
        ::testing::internal::CaptureStderr();
        sink(c.name, Json::parse(c.payload));
        const std::string err = ::testing::internal::GetCapturedStderr();
        auto events = host.events();
        ASSERT_EQ(events.size(), c.delivered ? 1u : 0u) << c.payload;
        if (c.delivered) {
            EXPECT_EQ(events[0].name, c.name);
            EXPECT_TRUE(err.empty()) << err;
            const Json given = Json::parse(c.payload);
            if (c.name != "agent-event") {
                EXPECT_EQ(events[0].payload, given);
            } else {
                // The agent's document comes through whole, last, beside the checked envelope.
                const Json raw = given.is_object() ? given.value("raw", Json(nullptr)) : given[5];
                ASSERT_TRUE(events[0].payload.is_object()) << c.payload;
                // back() is the member written last, so this checks the position of raw as well as
                // its content.
                EXPECT_EQ(events[0].payload.back(), raw) << c.payload;
                EXPECT_EQ(events[0].payload.at("raw"), raw) << c.payload;
                EXPECT_EQ(events[0].payload.at("ws_session"), "w") << c.payload;
            }
        } else {
            EXPECT_TRUE(err.starts_with("acp: event does not fit the adapter contract: ")) << err;
        }
    }
}

// A connection's reader may outlive the window it was made for: once the
// host is gone, events go nowhere instead of into freed memory.
TEST(AppSink, AHostDestroyedBeforeTheReaderIsNotReached) {
    const test::UncheckedEvents any_payload;  // only whether the host is reached counts
    // The count lives outside the host, behind a pointer, so that it can still be read once the
    // host has been destroyed.
    struct Counting : command::Host {
        std::atomic<int>* seen;
        explicit Counting(std::atomic<int>* n) : seen(n) {}
        void deliver(command::Event, const Json&) override { ++*seen; }
    };
    std::atomic<int> seen{0};
    auto host = std::make_unique<Counting>(&seen);
    Sink sink = app_sink(host.get());
    const Json exit = Json::parse(R"({"ws_session":"w","agent":"a","driver":"acp","event":{"type":"exit","reason":null}})");
    sink("agent-event", exit);
    sink("acp-terminal", Json::object());
    // Both kinds of event arrive while the host lives. Without this check, a sink that never
    // delivers would pass the second half.
    EXPECT_EQ(seen.load(), 2);
    // The sink outlives its host from here on. It was given a plain pointer, so it has to learn of
    // the destruction by some other means than that pointer.
    host.reset();
    sink("agent-event", exit);
    sink("acp-terminal", Json::object());
    // Still 2: neither of the later events was delivered.
    EXPECT_EQ(seen.load(), 2);
}

}  // namespace
}  // namespace corvex::acp
