/*
 * Starts Claude Code sessions through spawn_session with a fake claude program on the PATH, then
 * checks what that program was given and what the start left behind. The fixture sets up a private
 * home, a hook receiver and an app state; a test sets the fake's scenario, may swap the neighbours
 * or add a fake companion, and spawns from a JSON payload. Evidence comes from the fake's log, the
 * events gathered by the host, /proc and files on disk. Neighbours and some caches belong to the
 * whole process, so tests that change them further put them back or rely on the next SetUp. The
 * last test checks the command line's text alone.
 */
#include "terminals/claude_start.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "agents/neighbours.hpp"
#include "app/app_state.hpp"
#include "attach/registers.hpp"
#include "claude/stream.hpp"
#include "agents/models_catalog.hpp"
#include "gateway_state/commands.hpp"
#include "gateway_state/gateway_state.hpp"
#include "gateway_state/helper.hpp"
#include "platform/off_main.hpp"
#include "support/build_paths.hpp"
#include "usage_state/usage_state.hpp"
#include "hooks/receiver.hpp"
#include "hooks/settings.hpp"
#include "platform/procs.hpp"
#include "rights/worktrees.hpp"
#include "support/event_host.hpp"
#include "support/fake_claude.hpp"
#include "support/fake_corvex.hpp"
#include "support/fixtures.hpp"
#include "terminals/spawn_session.hpp"

namespace corvex::terminals {
namespace {

using namespace std::chrono_literals;

// A fixed id lets a test expect it among the arguments and find a leftover process by searching
// the command lines in /proc for it.
constexpr const char* kClaudeId = "0a1b2c3d-0000-4000-8000-00000000beef";

class ClaudeStart : public test::TempHomeTest {
protected:
    void SetUp() override {
        // The base class goes first, because home(), bin() and root() are used from here on.
        test::TempHomeTest::SetUp();
        // The team's list would start the fake companion's service these
        // tests put on PATH; its rules block is tested in tests/decisions.
        agents::set_neighbours(
            agents::Neighbours{.team_decisions = [](const std::string&) -> std::optional<std::string> { return {}; }});
        project = home() / "project";
        std::filesystem::create_directories(project);
        // A login shell reads this file, so the fake programs in bin() are found ahead of any
        // installed ones when a start goes through such a shell.
        test::write_file(home() / ".profile", "PATH=\"" + bin().string() + ":$PATH\"; export PATH\n");
        std::filesystem::create_symlink(test::FakeClaude::program(), bin() / "claude");
        fake = std::make_unique<test::FakeClaude>(root() / "fake-claude");
        // The variables are held in a member so that they stay set after SetUp returns, for as
        // long as the test runs.
        for (const auto& [k, v] : fake->env()) env.push_back(std::make_unique<test::ScopedEnv>(k, v));
        // Port 0 lets the system pick a free one. The receiver has to run before the state is
        // made, because the state takes over its token and the port it really got.
        auto started = hooks::start(&host, "agent-token-agent-token-agent-tok", 0);
        ASSERT_TRUE(started);
        state = app::make_app_state({.data_dir = app_data(),
                                     .hook_token = started->hook_token,
                                     .agent_token = "agent-token-agent-token-agent-tok",
                                     .hook_port = started->port});
        // These are the shared hook settings from which a session's own settings file is made, so
        // they must exist before the first spawn.
        ASSERT_TRUE(hooks::write_settings(state->claude_hooks, state->hook_port, state->hook_token, false));
    }
    void TearDown() override {
        // Ends terminals that still run, such as those told to linger, before the base class does
        // its own tear-down.
        for (const auto& [id, pid] : state->pty.pids()) (void)state->pty.kill(id);
        test::TempHomeTest::TearDown();
    }

    // Takes the same two steps as the command: read the arguments from the call, then start. An
    // error from either step comes back in the same form, so a test can check a refusal without
    // knowing which step made it.
    Result<std::uint32_t> spawn(Json payload) {
        app::Call call("spawn_session", app::Payload(payload), nullptr, nullptr);
        auto args = SpawnArgs::read(call);
        if (!args) return std::unexpected(args.error());
        return spawn_session(*args, SpawnPlace{.terminals = state->pty,
                                               .host = &host,
                                               .data_dir = state->data_dir,
                                               .queen_dir = state->queen_dir,
                                               .state = state.get()});
    }
    // Describes a new terminal session started by the person, and tests change just the fields
    // they are about. There is no role and no companion mode in it, so what a session gets for
    // those shows the defaults.
    Json payload(const std::string& id) const {
        return Json{{"id", id},           {"kind", "claude"},         {"cwd", project.string()},
                    {"resume", false},    {"claudeSessionId", kClaudeId}, {"cols", 100},
                    {"rows", 30},         {"person", true}};
    }
    // Returns the payloads in the order the host recorded them. Hook events arrive on their own
    // time after a spawn, so wait for them before calling this.
    std::vector<Json> agent_events(const std::string& id) const {
        std::vector<Json> out;
        for (const auto& e : host.events())
            if (e.name == "agent-event" && e.payload["ws_session"] == id) out.push_back(e.payload);
        return out;
    }

    std::filesystem::path project;
    // Sessions are handed this object's address. It is declared before the state, so it is
    // destroyed after it.
    test::EventHost host;
    std::unique_ptr<test::FakeClaude> fake;
    std::vector<std::unique_ptr<test::ScopedEnv>> env;
    std::shared_ptr<app::AppState> state;
};

TEST_F(ClaudeStart, ARoleThatWritesItsOwnRecordsWorksInAWorktreeOfItsOwn) {
    // The companion here enforces rights; the project is a repository.
    std::filesystem::create_symlink(test::FakeCorvex::source(), bin() / "cor-vex");
    test::write_file(root() / "cor-vex.json", R"({"cli": []})");
    env.push_back(std::make_unique<test::ScopedEnv>("COR_VEX_FAKE_SCENARIO", (root() / "cor-vex.json").string()));
    // A git worktree needs a commit to start from, hence the empty one. The name and address are
    // given on the command line because the private home has no git settings.
    ASSERT_EQ(std::system(("cd '" + project.string() +
                           "' && git init -q -b main && git -c user.email=t@t -c user.name=t commit -q --allow-empty -m one")
                              .c_str()),
              0);
    fake->scenario({{"terminal", {{"linger", 60}}}});
    const std::string id = "5e6f7a8b-0000-4000-8000-000000000001";
    Json p = payload(id);
    p["role"] = "developer";
    auto pid = spawn(p);
    ASSERT_TRUE(pid) << pid.error().message;
    ASSERT_TRUE(host.wait_output(id, "fake claude ready", 20s)) << host.output_of(id);
    const auto cwd = fake->first("cwd");
    ASSERT_TRUE(cwd);
    // With no branch asked for, the name is derived from the session id, so the test can work out
    // the folder by itself.
    const std::string branch = rights::default_branch(std::nullopt, id);
    // The worktree lies beside the project, in "project-wt", not inside it. The home is made
    // canonical because the fake logs a working folder with links already resolved.
    EXPECT_EQ(std::filesystem::path(cwd->get<std::string>()),
              std::filesystem::canonical(home()) / ("project-wt/" + rights::worktree_slug(branch)));
}

TEST_F(ClaudeStart, ARightsRoleLearnsItsOwnFoldersInItsEnvironment) {
    std::filesystem::create_symlink(test::FakeCorvex::source(), bin() / "cor-vex");
    test::write_file(root() / "cor-vex.json", R"({"cli": []})");
    env.push_back(std::make_unique<test::ScopedEnv>("COR_VEX_FAKE_SCENARIO", (root() / "cor-vex.json").string()));
    ASSERT_EQ(std::system(("cd '" + project.string() +
                           "' && git init -q -b main && git -c user.email=t@t -c user.name=t commit -q --allow-empty -m one")
                              .c_str()),
              0);
    fake->scenario({{"terminal", {{"linger", 60}}}, {"stream", Json::object()}});
    // The paths are compared as text below, so links in the data folder's path have to be resolved
    // first.
    const auto data = std::filesystem::canonical(app_data());
    // The two flags are checked both ways: a folder the role has must be named, and one it lacks
    // must not appear in the environment at all.
    struct Case {
        const char* role;
        bool headless;
        const char* id;
        bool sandbox_and_build;  // the role writes its own worktree
        bool review;             // the role writes review records
    };
    const Case cases[] = {
        {"developer", false, "5e6f7a8b-0000-4000-8000-000000000011", true, false},
        {"developer", true, "5e6f7a8b-0000-4000-8000-000000000012", true, false},
        {"security_reviewer", false, "5e6f7a8b-0000-4000-8000-000000000013", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.role) + (c.headless ? " headless" : " terminal"));
        Json p = payload(c.id);
        p["role"] = c.role;
        p["stream"] = c.headless;
        auto pid = spawn(p);
        ASSERT_TRUE(pid) << pid.error().message;
        std::optional<Json> seen;
        // Waits up to 20 seconds, 400 rounds of 50 ms. The log is shared by all the cases, so an
        // entry is matched by its session id; that is why every case has an id of its own.
        for (int i = 0; i < 400 && !seen; ++i) {
            for (const auto& entry : fake->log())
                if (entry.contains("env") && entry["env"].value("CORVEX_WS_SESSION", "") == c.id) seen = entry["env"];
            if (!seen) std::this_thread::sleep_for(50ms);
        }
        // Comes before the assertion, so that a case that fails does not leave its headless
        // process running.
        if (c.headless && *pid != 0) claude_stream::stop_pid(c.id, *pid);
        ASSERT_TRUE(seen) << "the fake claude logged no environment";
        const auto folders = data / "session-folders" / c.id;
        EXPECT_EQ(seen->contains("CORVEX_WS_SANDBOX"), c.sandbox_and_build);
        if (c.sandbox_and_build) {
            EXPECT_EQ(seen->value("CORVEX_WS_SANDBOX", ""), (folders / "sandbox").string());
        }
        EXPECT_EQ(seen->contains("CORVEX_WS_REVIEW"), c.review);
        if (c.review) {
            EXPECT_EQ(seen->value("CORVEX_WS_REVIEW", ""), (folders / "review").string());
        }
        EXPECT_EQ(seen->contains("CORVEX_WS_BUILD"), c.sandbox_and_build);
        EXPECT_EQ(seen->contains("CARGO_BUILD_TARGET_DIR"), c.sandbox_and_build);
        if (c.sandbox_and_build) {
            // The worktree's shared build folder, made before the agent starts.
            const std::filesystem::path build = seen->value("CORVEX_WS_BUILD", "");
            // The build folder's own name is left open; what counts is that it lies under "builds"
            // and that Cargo's target folder lies inside it.
            EXPECT_EQ(build.parent_path(), data / "builds");
            EXPECT_EQ(seen->value("CARGO_BUILD_TARGET_DIR", ""), (build / "cargo-target").string());
            EXPECT_TRUE(std::filesystem::is_directory(build / "cargo-target"));
        }
        EXPECT_TRUE(seen->contains("COR_VEX_RIGHTS_FILE"));
    }
}

TEST_F(ClaudeStart, ATerminalSessionRunsWithTheHookSettingsAndItsHooksReachTheReceiver) {
    fake->scenario({{"terminal",
                     {{"events",
                       Json::array({{{"hook_event_name", "SessionStart"}},
                                    {{"hook_event_name", "UserPromptSubmit"}, {"prompt", "hello"}}})}}}});
    auto pid = spawn(payload("t1"));
    ASSERT_TRUE(pid) << pid.error().message;
    ASSERT_TRUE(host.wait_output("t1", "fake claude ready", 20s)) << host.output_of("t1");
    // Output from the terminal says nothing about the hooks, which reach the receiver separately,
    // so the test waits until both events are in before it reads the second.
    ASSERT_TRUE(host.wait_until(
        [](const std::vector<test::Event>& all) {
            return std::count_if(all.begin(), all.end(), [](const test::Event& e) {
                       return e.name == "agent-event" && e.payload["ws_session"] == "t1";
                   }) == 2;
        },
        10s));
    EXPECT_EQ(agent_events("t1")[1]["event"]["prompt"], "hello");

    auto argv = fake->first("argv");
    ASSERT_TRUE(argv);
    const auto args = argv->get<std::vector<std::string>>();
    // The list leaves out the program's name. It holds two pairs: the option for a new session
    // with its id, and "--settings" with its path.
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[1], kClaudeId);
    // The session's own settings, made from the shared hook settings.
    EXPECT_EQ(std::filesystem::path(args[3]).parent_path(), state->data_dir);
    // The payload names no mode, and the file name shows that "hybrid" is then used.
    EXPECT_TRUE(std::filesystem::path(args[3]).filename().string().starts_with("claude-hooks-cv-hybrid-"));
    auto seen = *fake->first("env");
    EXPECT_EQ(seen["CORVEX_WS_SESSION"], "t1");
    EXPECT_EQ(seen["COR_VEX_SESSION_ID"], "t1");
    // The payload names no role either, so this is the default.
    EXPECT_EQ(seen["COR_VEX_ROLE"], "coder");
    EXPECT_EQ(seen["TERM_PROGRAM"], "Corvex-Workspace");
    // The hook token is in no argument and in no settings file.
    const std::string cmdline = test::read_file("/proc/" + std::to_string(*pid) + "/cmdline");
    // On Linux other users can commonly read a process's command line, so a token there would not
    // stay with this user.
    EXPECT_EQ(cmdline.find(state->hook_token), std::string::npos);
    EXPECT_EQ(test::read_file(state->claude_hooks).find(state->hook_token), std::string::npos);
    // A hook that could not deliver its event would end with another exit code.
    for (const auto& entry : fake->log())
        if (entry.contains("hook")) {
            EXPECT_EQ(entry["exit"], 0);
        }
    // The folder the person picked is trusted for Claude Code.
    auto claude_json = nlohmann::json::parse(test::read_file(home() / ".claude.json"));
    EXPECT_EQ(claude_json["projects"][project.string()]["hasTrustDialogAccepted"], true);
}

// Model access that hands every Claude Code session a marker key.
class MarkerAccess : public agents::AccessLink {
public:
    // Gives the same pairs whatever it is asked. One value is empty on purpose: the variable has
    // to arrive set and empty, not be left out.
    agents::EnvPairs session_env_at(const std::string&, const std::string&, int,
                                    std::optional<std::uint16_t>) override {
        return {{"ANTHROPIC_API_KEY", "marker-key-7f3a91"}, {"ANTHROPIC_AUTH_TOKEN", ""}};
    }
};

// Splits the text of /proc files, where a NUL ends each entry: "sh\0-l\0" gives "sh" and "-l".
// Empty entries are kept, text after the last NUL is dropped, and empty input gives an empty list.
std::vector<std::string> nul_split(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find('\0', start)) != std::string::npos; start = at + 1)
        out.push_back(text.substr(start, at - start));
    return out;
}

TEST_F(ClaudeStart, TheKeyReachesClaudeCodeAndNeverTheShellThatFollowsIt) {
    agents::set_neighbours(agents::Neighbours{.access = std::make_shared<MarkerAccess>()});
    // A destructor does this because a failed ASSERT returns from the test at once, and the marker
    // key must not reach the tests that follow.
    struct Restore {
        ~Restore() { agents::set_neighbours(agents::Neighbours{.access = std::make_shared<agents::AccessLink>()}); }
    } restore;
    // The fake ends by itself here, which is what lets the login shell take its place.
    fake->scenario({{"terminal", {{"exit", 0}}}});
    auto pid = spawn(payload("k1"));
    ASSERT_TRUE(pid) << pid.error().message;
    const std::string proc = "/proc/" + std::to_string(*pid);
    EXPECT_EQ(test::read_file(proc + "/cmdline").find("marker-key"), std::string::npos);
    ASSERT_TRUE(host.wait_output("k1", "fake claude ready", 20s)) << host.output_of("k1");

    auto seen = *fake->first("env");
    EXPECT_EQ(seen["ANTHROPIC_API_KEY"], "marker-key-7f3a91");
    // A missing name would read as null and not equal the empty string, so this proves that the
    // variable is set.
    EXPECT_EQ(seen["ANTHROPIC_AUTH_TOKEN"], "");
    // The variable must be present and empty; if it were missing, the default "absent" would fail
    // the check.
    EXPECT_EQ(seen.value("__CLOUD_ACCESS_0", "absent"), "");

    // Once Claude Code ends, the terminal's process becomes the login shell.
    bool replaced = false;
    // Waits up to about 10 seconds. The shell takes over the same process id, so the change shows
    // in the same /proc entry: two arguments, the second of them "-l".
    for (int i = 0; i < 1000 && !replaced; ++i) {
        const auto argv = nul_split(test::read_file(proc + "/cmdline"));
        replaced = argv.size() == 2 && argv[1] == "-l";
        if (!replaced) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(replaced) << host.output_of("k1");
    // /proc shows the environment a program was started with, so this must be read after the
    // change to see what the shell was given.
    const auto environ = nul_split(test::read_file(proc + "/environ"));
    // An empty read would let the loop below pass without having checked anything.
    ASSERT_FALSE(environ.empty());
    for (const auto& pair : environ) {
        // Searches for the value under whatever name, then for the names, so neither a renamed
        // copy nor an emptied leftover gets through.
        EXPECT_EQ(pair.find("marker-key"), std::string::npos) << pair;
        EXPECT_FALSE(pair.starts_with("__CLOUD_ACCESS_")) << pair;
        EXPECT_FALSE(pair.starts_with("ANTHROPIC_API_KEY=")) << pair;
    }
}

// A start that wants the Corvex balance, with the gateway offered: Claude
// Code gets the gateway's address and empty key variables, its settings name
// the key helper, and the key shows up only on the helper's standard output.
TEST_F(ClaudeStart, OnTheGatewayClaudeGetsTheFourPairsAndTheHelperTheKey) {
    test::FakeCorvex corvex(bin(), root());
    const std::string marker = "gk_e2e_marker_51c0";
    // The catalogue offers the gateway and the path for Anthropic messages. Its address has no
    // "/v1", unlike the usage and key answers, so the address Claude gets shows which form is
    // used.
    const Json catalogue = {{"contract", "local-read/1"},
                            {"kind", "cloud.models.catalog"},
                            {"verified", true},
                            {"models_subscription", true},
                            {"gateway_base_url", "https://gw.example"},
                            {"catalog",
                             {{"schema", "corvex.cloud.model-catalog/v1"},
                              {"gateway_paths", Json::array({"anthropic-messages"})},
                              {"models", Json::array()}}}};
    // There is credit left, 5,000,000 of 9,000,000 millionths of a dollar.
    const Json usage = {{"contract", "local-read/1"},
                        {"kind", "cloud.usage"},
                        {"usage",
                         {{"quotas", {{"bus_messages", {{"limit", 10}, {"used", 1}}}}},
                          {"model_credit", {{"left_usd_micros", 5000000}, {"state", "ok"}, {"limit_usd_micros", 9000000}}},
                          {"gateway_base_url", "https://gw.example/v1"}}}};
    // The one scripted answer that holds the key; its end date lies far enough ahead for it to
    // count as current.
    const Json key = {{"contract", "local-read/1"},
                      {"kind", "cloud.gateway.key"},
                      {"state", "ready"},
                      {"available", true},
                      {"gateway", {{"base_url", "https://gw.example/v1"}, {"key", marker}, {"expires_at", "2099-01-01T00:00:00Z"}}}};
    // The service answers for the catalogue and the usage and never carries the key. That comes
    // from the companion's command line alone, so the key can be traced to one call.
    corvex.scenario(
        {{"service",
          {{"routes", Json::array({{{"method", "GET"}, {"path", "/v1/local/models/catalog"}, {"kind", "cloud.models.catalog"}, {"json", catalogue}},
                                   {{"method", "GET"}, {"path", "/v1/local/usage"}, {"kind", "cloud.usage"}, {"json", usage}}})}}},
         {"cli", Json::array({{{"args", {"hook", "govern"}}, {"stdout", "{}"}},
                              {{"args", {"cloud", "gateway", "key", "--json"}}, {"json", key}}})}});
    corvex.start_service();
    // These states belong to the process and outlive the fixture. They are reset on each way out,
    // a failed ASSERT included, so that later tests do not find a gateway on offer.
    struct Restore {
        ~Restore() {
            models_catalog::testing::reset();
            gateway_state::testing::reset();
            usage_state::testing::reset();
        }
    } restore;
    // Clears a catalogue kept from an earlier test, which would otherwise hide the one scripted
    // here.
    models_catalog::testing::reset();
    gateway_state::install(state->data_dir);
    // The running program is the test, which is not the program the helper has to call. The built
    // Corvex binary is named instead, because the helper's command is really run below.
    gateway_state::testing::set_executable([] { return std::optional<std::filesystem::path>(CORVEX_BINARY); });

    fake->scenario({{"terminal", {{"exit", 0}}}});
    Json p = payload("g1");
    // Asks for the balance; without it the payload describes an ordinary start.
    p["balance"] = true;
    auto pid = spawn(p);
    ASSERT_TRUE(pid) << pid.error().message;
    ASSERT_TRUE(host.wait_output("g1", "fake claude ready", 20s)) << host.output_of("g1");
    // Read once the terminal runs: right after the start its arguments may not show yet.
    const std::string cmdline = test::read_file("/proc/" + std::to_string(*pid) + "/cmdline");

    auto seen = *fake->first("env");
    // This is the address with "/v1", not the catalogue's shorter one.
    EXPECT_EQ(seen["ANTHROPIC_BASE_URL"], "https://gw.example/v1");
    // Both key variables are set but empty, so the helper in the settings remains the source of
    // the key.
    EXPECT_EQ(seen["ANTHROPIC_AUTH_TOKEN"], "");
    EXPECT_EQ(seen["ANTHROPIC_API_KEY"], "");
    // 3,480,000 ms are 58 minutes.
    EXPECT_EQ(seen["CLAUDE_CODE_API_KEY_HELPER_TTL_MS"], "3480000");
    const auto argv = fake->first("argv")->get<std::vector<std::string>>();
    const auto at = std::find(argv.begin(), argv.end(), "--settings");
    // Checks that a path follows the option before the next line reads through it.
    ASSERT_TRUE(at != argv.end() && at + 1 != argv.end());
    const Json settings = Json::parse(test::read_file(*(at + 1)));
    ASSERT_TRUE(settings.contains("apiKeyHelper")) << settings.dump();
    const std::string helper = settings["apiKeyHelper"];
    // Only the end is compared, because the program's own path comes first. The refusal file's
    // path is quoted, as a data folder may have blanks in its name.
    EXPECT_TRUE(helper.ends_with(" gateway-key \"" + (state->data_dir / "gateway-refusal.json").string() + "\""))
        << helper;

    // The setting is a line of shell text with quotes in it, so it has to be run by a shell and
    // not split by hand.
    process::Command sh("/bin/sh", {"-c", helper});
    // Both streams are caught apart, since the key is allowed on one and not on the other.
    sh.out = process::Stdio::pipe();
    sh.err = process::Stdio::pipe();
    auto ran = off_main::output_within(std::move(sh), 40s);
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(ran->status.code, 0) << ran->err;
    // The whole output is the key and one newline; any other word would be taken as part of the
    // key.
    EXPECT_EQ(ran->out, marker + "\n");
    EXPECT_EQ(ran->err.find(marker), std::string::npos);

    // The key is nowhere else: not in Claude's environment or arguments, the
    // settings, the events, nor the companion's call log beyond its answer.
    EXPECT_EQ(seen.dump().find(marker), std::string::npos);
    EXPECT_EQ(cmdline.find(marker), std::string::npos);
    EXPECT_EQ(settings.dump().find(marker), std::string::npos);
    for (const auto& e : host.events()) EXPECT_EQ(e.payload.dump().find(marker), std::string::npos) << e.name;
    // The scan comes after the helper has run, so a key that the helper itself wrote to a file
    // here would be found too.
    for (const auto& entry : std::filesystem::directory_iterator(state->data_dir)) {
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(test::read_file(entry.path()).find(marker), std::string::npos) << entry.path();
    }
}

TEST_F(ClaudeStart, WithTheCompanionTheSessionGetsItsSettingsMcpFileAndReport) {
    test::FakeCorvex corvex(bin(), root());
    corvex.scenario({{"cli", Json::array({{{"args", {"hook", "govern"}}, {"stdout", "{}"}}})}});
    // Kept as text so that the end of the test can compare the file byte for byte: the session's
    // mode must not touch the person's own settings.
    const std::string person_settings = R"({"env": {"X": "1"}})";
    test::write_file(home() / ".claude" / "settings.json", person_settings);
    fake->scenario({{"terminal", {{"events", Json::array({{{"hook_event_name", "SessionStart"}}})}}}});
    Json p = payload("c1");
    p["corvexMode"] = "replace";
    auto pid = spawn(p);
    ASSERT_TRUE(pid) << pid.error().message;
    ASSERT_TRUE(host.wait_output("c1", "fake claude ready", 20s)) << host.output_of("c1");
    const auto args = fake->first("argv")->get<std::vector<std::string>>();
    // Four arguments as in a plain start, and two more for the MCP file.
    ASSERT_EQ(args.size(), 6u);
    EXPECT_TRUE(std::filesystem::path(args[3]).filename().string().starts_with("claude-hooks-cv-replace-"));
    EXPECT_EQ(args[4], "--mcp-config");
    auto mcp = nlohmann::json::parse(test::read_file(args[5]));
    // The file names the companion by its full path, so the session does not depend on the PATH to
    // find it.
    EXPECT_EQ(mcp["mcpServers"]["cor-vex"]["command"], (bin() / "cor-vex").string());
    // The companion's own hook ran with the event on its input.
    bool govern = false;
    // The event's name is looked for in the input of the hook's run, so a run that got no event
    // does not count.
    for (const auto& run : corvex.run_entries())
        if (run["argv"] == Json::array({"hook", "govern"})) govern = run["stdin"].get<std::string>().find("SessionStart") != std::string::npos;
    EXPECT_TRUE(govern);
    auto report = attach::report_of("c1");
    ASSERT_TRUE(report);
    EXPECT_EQ(report->mode, attach::Mode::Replace);
    EXPECT_EQ(report->mcp.value, "Session");
    // Even in replace mode, what changes is the session's own file.
    EXPECT_EQ(test::read_file(home() / ".claude" / "settings.json"), person_settings);
}

TEST_F(ClaudeStart, AStartNotMadeByThePersonLeavesTrustAlone) {
    fake->scenario({{"terminal", {{"exit", 0}}}});
    Json p = payload("t2");
    p["person"] = false;
    ASSERT_TRUE(spawn(p));
    // The check below is for something that must not happen, so it has to wait until the start has
    // run its course.
    ASSERT_TRUE(host.wait_output("t2", "fake claude ready", 20s));
    EXPECT_FALSE(std::filesystem::exists(home() / ".claude.json"));
}

TEST_F(ClaudeStart, AHeadlessSessionGetsTheStreamWordsAndItsPromptAsAMessage) {
    fake->scenario({{"stream", Json::object()}});
    Json p = payload("h1");
    p["stream"] = true;
    p["prompt"] = "  do it  ";
    auto pid = spawn(p);
    ASSERT_TRUE(pid) << pid.error().message;
    // The prompt is the second input the fake gets, so waiting for two makes the index below
    // valid.
    ASSERT_TRUE(fake->wait_inputs(2, 20s));
    const auto argv = fake->first("argv")->get<std::vector<std::string>>();
    EXPECT_EQ(argv[0], "-p");
    EXPECT_NE(std::find(argv.begin(), argv.end(), "--settings"), argv.end());
    // In a terminal start "--" comes before the prompt. Here the prompt must travel as a message
    // on standard input, so that word has to be missing.
    EXPECT_EQ(std::find(argv.begin(), argv.end(), "--"), argv.end());
    EXPECT_NE(fake->inputs()[1].find("do it"), std::string::npos);
    auto seen = *fake->first("env");
    // A headless session has no terminal around it, so no terminal program is named.
    EXPECT_FALSE(seen.contains("TERM_PROGRAM"));
    EXPECT_EQ(seen["CORVEX_WS_SESSION"], "h1");
    // The session ends with the test, not after its host is gone.
    claude_stream::stop("h1");
    // Waits for the exit event, so that the session no longer reports to the host when the fixture
    // is destroyed.
    EXPECT_TRUE(host.wait_until(
        [](const std::vector<test::Event>& all) {
            return std::any_of(all.begin(), all.end(), [](const test::Event& e) { return e.name == "pty-exit"; });
        },
        10s));
}

TEST_F(ClaudeStart, AStaleTicketLeavesNoProcess) {
    fake->scenario({{"stream", Json::object()}});
    // A kill of the session arrives while the start is under way.
    agents::set_neighbours(agents::Neighbours{.team_decisions = [](const std::string&) -> std::optional<std::string> {
        attach::cancel_start("h2");
        return std::nullopt;
    }});
    // The callback above runs in the middle of spawn, so the cancel lands after the start has
    // begun and before it is done. A cancel sent before the spawn would not test that.
    Json p = payload("h2");
    p["stream"] = true;
    auto pid = spawn(p);
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error().message, "start cancelled");
    bool alive = true;
    // Allows 300 rounds with 20 ms between them, because a process that was started and then
    // stopped takes a moment to leave /proc. The loop ends at the first scan that finds none.
    for (int i = 0; i < 300 && alive; ++i) {
        alive = false;
        for (const auto& proc : std::filesystem::directory_iterator("/proc")) {
            std::string line;
            std::error_code ec;
            // In /proc the names that begin with a digit are the processes; the rest is skipped.
            if (!std::isdigit(static_cast<unsigned char>(proc.path().filename().string()[0]))) continue;
            line = test::read_file(proc.path() / "cmdline");
            // Both words are needed: terminal sessions in these tests carry the same id, and
            // "stream-json" marks a headless one.
            if (line.find(kClaudeId) != std::string::npos && line.find("stream-json") != std::string::npos) alive = true;
        }
        if (alive) std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(alive);
}

TEST_F(ClaudeStart, RefusalsByTable) {
    struct Case {
        const char* what;
        // Changes one thing in a payload that is otherwise good, so the message can be put down to
        // that change.
        std::function<void(Json&)> change;
        std::string message;
    };
    const std::vector<Case> cases{
        {"no claude session id", [](Json& p) { p.erase("claudeSessionId"); }, "missing claude session id"},
        {"bad claude session id", [](Json& p) { p["claudeSessionId"] = "zz"; }, "invalid claude session id"},
        {"an Orchestrator conversation", [](Json& p) { p["queen"] = true; },
         "The Orchestrator cannot be started in this version of Corvex Code yet. The session was not started."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json p = payload("r1");
        c.change(p);
        auto pid = spawn(p);
        ASSERT_FALSE(pid);
        EXPECT_EQ(pid.error().message, c.message);
    }
    // Checked once after all the rows: no refused start may leave a terminal behind.
    EXPECT_TRUE(state->pty.pids().empty());
}

TEST(ClaudeLine, PartsInOrder) {
    // Each part shows its own quoting: the settings path has a blank and needs quotes, the extra
    // arguments are already quoted and go in as they are, and the prompt's apostrophe becomes '\''
    // in POSIX form.
    ClaudeLine l{.headless = false,
                 .resume = true,
                 .claude_session = "abc",
                 .settings = "/d/claude hooks.json",
                 .mcp_configs = {"/d/a.json", "/d/b.json"},
                 .args_text = " '--model' 'x'",
                 .prompt = "it's"};
    // The prompt stands last, after "--", so that one starting with a dash is not read as an
    // option.
    EXPECT_EQ(claude_line(l, platform::Syntax::Posix),
              "claude --resume abc --settings '/d/claude hooks.json' --mcp-config '/d/a.json' '/d/b.json' '--model' "
              "'x' -- 'it'\\''s'");
    // The same value is reused with its optional parts emptied. Parts that are gone must leave
    // neither their option word nor a spare blank, and the session word changes from "--resume" to
    // "--session-id".
    l.headless = true;
    l.resume = false;
    l.mcp_configs.clear();
    l.args_text.clear();
    l.prompt.reset();
    EXPECT_EQ(claude_line(l, platform::Syntax::Posix),
              "claude -p --input-format stream-json --output-format stream-json --verbose --permission-prompt-tool "
              "stdio --session-id abc --settings '/d/claude hooks.json'");
}

}  // namespace
}  // namespace corvex::terminals
