// The team's rules reach a Claude Code session started on this computer: in
// its appended system prompt and ahead of its first task, asked of the
// shared fake companion's service; a service that does not answer in time
// leaves the start without them.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agents/neighbours.hpp"
#include "app/state_setup.hpp"
#include "app/wiring.hpp"
#include "attach/settings.hpp"
#include "companion/instance_testing.hpp"
#include "decisions/rules.hpp"
#include "hooks/receiver.hpp"
#include "pty/pty.hpp"
#include "session_start/spawn_session.hpp"
#include "support/event_host.hpp"
#include "support/fake_claude.hpp"
#include "support/fake_corvex.hpp"
#include "support/fixtures.hpp"
#include "session_start/claude_start.hpp"

namespace corvex::decisions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kRulesClaudeId = "0a1b2c3d-0000-4000-8000-00000000dec1";

// The answer's keys are merged into the route, so a test chooses between a reply (status and json)
// and a route that stays silent.
Json rules_route(Json answer) {
    Json route = {{"method", "GET"}, {"path", "/v1/local/decisions"}, {"kind", "decisions.list"},
                  {"params", {"project_root"}}};
    route.update(answer);
    return route;
}

// One rule is active by its word, one by having no status, and one is superseded. The list has
// dec-tests before dec-english, so the order by id in the block differs from the order given.
const Json kTwoRules = {
    {"contract", "local-read/1"},
    {"decisions",
     {{{"id", "dec-tests"}, {"status", "active"}, {"title", "Tests"}, {"statement", "Every change has a test."}},
      {{"id", "dec-old"}, {"status", "superseded"}, {"title", "Old"}, {"statement", "Gone."}},
      {{"id", "dec-english"}, {"title", "Language"}, {"statement", "Answer in English."}}}}};

// Joins a real hook receiver, application state and terminal with a fake claude and a fake
// companion, so a test can read which arguments a started session received.
class StartRules : public test::TempHomeTest {
protected:
    void SetUp() override {
        test::TempHomeTest::SetUp();
        // Earlier tests may have installed a stand-in: this start asks the real list.
        session_start::set_team_rules(team_decisions_for);
        project = home() / "project";
        fs::create_directories(project);
        // A login shell that reads this profile finds bin first, so "claude" means the fake linked
        // there on the next line and not one installed on the computer.
        test::write_file(home() / ".profile", "PATH=\"" + bin().string() + ":$PATH\"; export PATH\n");
        fs::create_symlink(test::FakeClaude::program(), bin() / "claude");
        corvex = std::make_unique<test::FakeCorvex>(bin(), root());
        claude = std::make_unique<test::FakeClaude>(root() / "fake-claude");
        // Each variable is set for as long as its object lives, so the objects are kept in the
        // fixture.
        for (const auto& [k, v] : claude->env()) env.push_back(std::make_unique<test::ScopedEnv>(k, v));
        claude->scenario({{"terminal", {{"linger", 60}}}});
        // Port 0 lets the system pick a free one. The receiver has to start before the state is
        // made, because the state takes the real port and the hook token from it.
        auto started = hooks::start(&host, "agent-token-agent-token-agent-tok", app::hook_links(), 0);
        ASSERT_TRUE(started);
        state = app::make_app_state({.data_dir = app_data(),
                                     .hook_token = started->hook_token,
                                     .agent_token = "agent-token-agent-token-agent-tok",
                                     .hook_port = started->port});
        // Comes last, as it needs the path, port and token held by the state.
        ASSERT_TRUE(hooks::write_settings(state->claude_hooks, state->hook_port, state->hook_token, false));
    }
    void TearDown() override {
        // Sessions still running are ended first, while the folders they use exist. A kill that
        // fails is ignored, since the session may have ended by itself.
        for (const auto& [id, pid] : state->pty.pids()) (void)state->pty.kill(id);
        // The limit outlives a test, so the one second set by the slow case must not stay for
        // later ones.
        testing::set_start_seconds(0);
        // The fake companion was built on folders inside the temporary home, so it goes before the
        // base clears up.
        corvex.reset();
        test::TempHomeTest::TearDown();
    }

    // Starts "claude" with a first task and answers its argument vector once
    // the fake is up.
    std::vector<std::string> start_with_task(const std::string& id) {
        const Json payload = {{"id", id},          {"kind", "claude"},    {"cwd", project.string()},
                              {"resume", false},   {"claudeSessionId", kRulesClaudeId},
                              {"cols", 100},       {"rows", 30},          {"person", true},
                              {"prompt", "Fix the login bug."}};
        command::Call call("spawn_session", command::Payload(payload), nullptr, nullptr);
        // The arguments are read from a command payload, so the test also covers how the fields of
        // spawn_session are parsed.
        auto args = session_start::SpawnArgs::read(call);
        EXPECT_TRUE(args);
        // EXPECT does not stop the function. The empty vector returned here fails the caller's
        // ASSERT before it looks at an argument.
        if (!args) return {};
        auto pid = session_start::spawn_session(*args, session_start::SpawnPlace{.terminals = state->pty,
                                                                        .host = &host,
                                                                        .data_dir = state->data_dir,
                                                                        .queen_dir = state->queen_dir,
                                                                        .state = state.get()});
        // The text after the check is evaluated only on failure, so error() is not called on a
        // good result.
        EXPECT_TRUE(pid) << pid.error().message;
        // The fake runs as a process of its own; waiting for its ready line makes sure its
        // arguments are recorded before they are read below.
        EXPECT_TRUE(host.wait_output(id, "fake claude ready", 20s)) << host.output_of(id);
        auto argv = claude->first("argv");
        return argv ? argv->get<std::vector<std::string>>() : std::vector<std::string>{};
    }

    fs::path project;
    test::EventHost host;
    std::unique_ptr<test::FakeCorvex> corvex;
    std::unique_ptr<test::FakeClaude> claude;
    std::vector<std::unique_ptr<test::ScopedEnv>> env;
    // Declared last, so this reference is released first, while host and the fakes it was set up
    // with still stand.
    std::shared_ptr<app::AppState> state;
};

TEST_F(StartRules, TwoActiveRulesReachThePromptAndTheFirstTask) {
    corvex->scenario({{"service", {{"routes", {rules_route({{"status", 200}, {"json", kTwoRules}})}}}}});
    corvex->start_service();
    const auto argv = start_with_task("dec-s1");
    ASSERT_FALSE(argv.empty());

    // Flag and value are separate arguments. Both checks below must hold before the value is read,
    // or the test would read past the end.
    const auto flag = std::find(argv.begin(), argv.end(), "--append-system-prompt");
    ASSERT_NE(flag, argv.end());
    ASSERT_NE(std::next(flag), argv.end());
    const std::string& appended = *std::next(flag);
    const std::string lines = "Team rules (binding, apply to every answer):\n"
                              "- dec-english: Language: Answer in English.\n"
                              "- dec-tests: Tests: Every change has a test.\n";
    EXPECT_NE(appended.find(lines), std::string::npos) << appended;
    // The superseded rule must not be mentioned at all, not even by its id.
    EXPECT_EQ(appended.find("dec-old"), std::string::npos);

    // The first task comes last, with the block ahead of it.
    EXPECT_TRUE(argv.back().starts_with(lines)) << argv.back();
    // "last." ends the block's closing paragraph; one empty line then parts it from the task.
    EXPECT_TRUE(argv.back().ends_with("last.\n\nFix the login bug.")) << argv.back();

    const auto asked = corvex->requests_to("/v1/local/decisions");
    // One request serves both places: the system prompt and the first task share a single answer.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0]["target"].get<std::string>().find("project_root="), std::string::npos);
}

TEST_F(StartRules, AServiceTooSlowLeavesTheStartWithoutRules) {
    // A short limit, so the silent route costs the test about a second.
    testing::set_start_seconds(1);
    corvex->scenario({{"service", {{"routes", {rules_route({{"silence", true}})}}}}});
    corvex->start_service();
    const auto argv = start_with_task("dec-s2");
    ASSERT_FALSE(argv.empty());
    // Looks through every argument, so the rules cannot slip in by another way than the system
    // prompt.
    for (const auto& arg : argv) EXPECT_EQ(arg.find("Team rules"), std::string::npos) << arg;
    // Without a block the task is passed on unchanged, with no blank lines before it.
    EXPECT_EQ(argv.back(), "Fix the login bug.");
    // Shows that the rules are absent because no answer came, and not because nobody asked.
    EXPECT_EQ(corvex->requests_to("/v1/local/decisions").size(), 1u) << "the service was asked";
}

}  // namespace
}  // namespace corvex::decisions
