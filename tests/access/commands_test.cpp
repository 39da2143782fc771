/*
 * Runs the access commands through a dispatcher with the full command registry, while the
 * keychain, the companion program, the agent programs and the host are fakes. The fixture installs
 * the vault and data folder through process-wide test hooks and takes them out again after each
 * test. A test scripts the fakes, calls commands by name, then checks the answers together with
 * what was left behind, such as files, program runs and vault items.
 */
#include "access/commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "access/agents_view.hpp"
#include "access/proxy.hpp"
#include "access/store.hpp"
#include "agents/neighbours.hpp"
#include "app/command_modules.hpp"
#include "app/state_setup.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "support/fake_claude.hpp"
#include "support/fake_corvex.hpp"
#include "support/fixtures.hpp"
#include "support/memory_vault.hpp"
#include "support/recording_host.hpp"

namespace corvex::access {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Distinctive text, so finding it in output or on disk shows that the key itself got there.
constexpr std::string_view kMarker = "sk-MARKER-7f3a9c51";

fs::path fakes_dir() { return fs::path(CORVEX_SOURCE_DIR) / "tests" / "fakes"; }

// Reads each regular file whole and as binary, so line ends and zero bytes do not hide a match. A
// missing folder or a failed step ends the walk, giving false.
bool tree_holds(const fs::path& dir, std::string_view needle) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.find(needle) != std::string::npos) return true;
    }
    return false;
}

class AccessCommands : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        // A login shell that reads this finds the fakes in bin() before programs of the machine.
        // The single quotes keep the path literal, while $PATH stays open to expansion.
        test::write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"; export PATH\n");
        fs::create_directories(app_data());
        testing::set_data_dir(app_data());
        vault = std::make_shared<test::MemoryVault>();
        testing::set_keychain(vault);
        testing::reset_proxy();
        // The fakes stand in for agent programs; started on a loaded machine
        // they can take longer than a real program's few seconds.
        testing::set_probe_scale(10);
        corvex = std::make_unique<test::FakeCorvex>(bin(), root());
        corvex->scenario(Json::parse(R"({"cli": [{"args": ["proxy", "status"], "stdout": "Port: 1\n"}]})"));
        auto registry = std::make_shared<command::Registry>();
        app::register_all_commands(*registry);
        dispatcher = std::make_unique<command::Dispatcher>(registry, &host);
        dispatcher->manage(app::make_app_state({.data_dir = app_data()}));
    }
    // The dispatcher goes first, while the companion, vault and folders its commands use still
    // exist; the temporary home goes last.
    void TearDown() override {
        dispatcher.reset();
        corvex.reset();
        testing::set_keychain(nullptr);
        testing::set_data_dir(std::nullopt);
        testing::set_probe_scale(1);
        TempHomeTest::TearDown();
    }
    test::Answer call(const std::string& name, const Json& args) {
        return test::invoke(*dispatcher, name, test::json_payload(args.dump()), 60s);
    }
    void link(const std::string& name, const fs::path& target) { fs::create_symlink(target, bin() / name); }

    std::shared_ptr<test::MemoryVault> vault;
    std::unique_ptr<test::FakeCorvex> corvex;
    // Declared before the dispatcher, which is given a pointer to it and so must be destroyed
    // first.
    test::RecordingHost host;
    std::unique_ptr<command::Dispatcher> dispatcher;
};

TEST_F(AccessCommands, AKeyReachesOnlyTheSessionEnvironment) {
    ::testing::internal::CaptureStderr();
    auto set = call("access_set_key", {{"provider", "anthropic"}, {"key", " " + std::string(kMarker) + " "}});
    ASSERT_TRUE(set.value) << set.rejection;
    EXPECT_EQ((*set.value)["providers"][0]["has_key"], true);
    auto mapped = call("access_map", {{"agent", "claude"}, {"provider", "anthropic"}});
    ASSERT_TRUE(mapped.value) << mapped.rejection;
    auto helpers = call("access_helpers", {{"agent", "claude"}, {"on", true}});
    ASSERT_TRUE(helpers.value) << helpers.rejection;
    EXPECT_EQ((*helpers.value)["helpers"], Json::array({"claude"}));
    EXPECT_EQ((*helpers.value)["vault"], "system keyring");
    EXPECT_EQ((*helpers.value)["keychain"], true);

    // The runtime's model access, as the start commands hand it in.
    auto env = agents_link()->session_env_at("claude", "ws-1", 0, std::nullopt);
    ASSERT_FALSE(env.empty());
    // The key was sent with a space on each side; the session gets it trimmed.
    EXPECT_EQ(env[0], (std::pair<std::string, std::string>{"ANTHROPIC_API_KEY", std::string(kMarker)}));
    auto state = call("access_state", Json::object());
    ASSERT_TRUE(state.value);
    // Building the environment also recorded the session under its id, with the provider it was
    // given.
    EXPECT_EQ((*state.value)["sessions"]["ws-1"]["provider"], "anthropic");

    auto removed = call("access_remove_key", {{"provider", "anthropic"}});
    ASSERT_TRUE(removed.value) << removed.rejection;
    // Removing a key also drops the mapping to its provider, leaving an empty object.
    EXPECT_EQ((*removed.value)["map"], Json::object());
    const std::string err = ::testing::internal::GetCapturedStderr();

    for (const auto* answer : {&set, &mapped, &helpers, &state, &removed})
        EXPECT_EQ(answer->value->dump().find(kMarker), std::string::npos);
    EXPECT_EQ(err.find(kMarker), std::string::npos);
    for (const auto& [event, payload] : host.events()) EXPECT_EQ(payload.dump().find(kMarker), std::string::npos);
    EXPECT_FALSE(tree_holds(app_data(), kMarker));
    EXPECT_FALSE(tree_holds(corvex->data_dir(), kMarker));
    // Arguments are searched as well because other processes can commonly list them.
    for (const auto& argv : corvex->runs())
        for (const auto& a : argv) EXPECT_EQ(a.find(kMarker), std::string::npos);
    EXPECT_TRUE(vault->items().empty());
}

TEST_F(AccessCommands, Refusals) {
    // A date with slashes is refused before the companion is run at all, hence no runs.
    EXPECT_EQ(call("access_costs", {{"today", "2026/03/01"}}).rejection, "bad date");
    EXPECT_TRUE(corvex->runs().empty());
    EXPECT_EQ(call("access_map", {{"agent", "zed"}, {"provider", ""}}).rejection, "Unknown agent: zed");
    // From here on the vault does not answer, which is also why access_state below reports
    // keychain as false.
    vault->answers = false;
    EXPECT_EQ(call("access_set_key", {{"provider", "openai"}, {"key", "sk-1234567890"}}).rejection, kVaultMissing);
    EXPECT_EQ(call("access_open_sign_in", {{"agent", "claude"}, {"url", "https://example.com/"}}).rejection,
              kNotSignInPage);
    // A store that does not parse must not stop access_state: it still answers, with the six
    // providers.
    test::write_file(app_data() / "model-access.json", "{broken");
    auto state = call("access_state", Json::object());
    ASSERT_TRUE(state.value);
    EXPECT_EQ((*state.value)["keychain"], false);
    EXPECT_EQ((*state.value)["providers"].size(), 6u);
    EXPECT_EQ((*state.value)["proxy_port"], nullptr);
    testing::set_data_dir(std::nullopt);
    EXPECT_EQ(call("access_set_base", {{"url", "https://a.example"}}).rejection, kNotReady);
}

TEST_F(AccessCommands, CompanionAgentListAndSpend) {
    // The companion will report codex as unknown; this file is what turns it into signed_in.
    test::write_file(home() / ".codex" / "auth.json", R"({"tokens": {"id": "x"}})");
    corvex->scenario(Json::parse(R"({"cli": [
        {"args": ["agents", "--json"], "json": {"kind": "agents.list", "agents": [
            {"id": "codex", "name": "Codex CLI", "installed": true, "sign_in": {"state": "unknown"},
             "corvex": {"hooks": "installed"}},
            {"id": "claude", "name": "Claude Code", "installed": false}]}},
        {"args": ["spend", "--json"], "json": {"available": true, "total_usd": 12.5,
            "per_model": [{"model": "m", "cost_usd": 1.5, "requests": 3}]}},
        {"args": ["proxy", "status"], "stdout": "Port: 1\n"}]})"));
    auto view = call("access_agents", Json::object());
    ASSERT_TRUE(view.value) << view.rejection;
    EXPECT_EQ((*view.value)["provisional"], false);
    EXPECT_EQ((*view.value)["agents"][0]["sign_in"]["state"], "signed_in");
    EXPECT_EQ((*view.value)["agents"][0]["sign_in"]["evidence"], "credentials_file");
    // The hooks state from the list just fetched can be read afterwards. The claude entry carried
    // no corvex object, so it has none.
    EXPECT_EQ(agent_hooks_state("codex"), "installed");
    EXPECT_EQ(agent_hooks_state("claude"), std::nullopt);

    auto costs = call("access_costs", {{"today", "2026-03-01"}});
    ASSERT_TRUE(costs.value) << costs.rejection;
    // The companion's 12.5 is a running total. It is stored under the day, but with no earlier
    // total to compare with, the day's own spend is 0.0.
    EXPECT_EQ((*costs.value)["days"].dump(), R"([{"date":"2026-03-01","usd":0.0}])");
    EXPECT_EQ(test::read_file(app_data() / "spend-days.json"), R"({"2026-03-01":12.5})");
    EXPECT_EQ(test::mode_of(app_data() / "spend-days.json") & 0777, 0600u);
}

TEST_F(AccessCommands, OwnDetectionWhenTheCompanionHasNoList) {
    // The companion answers "agents --json" with an error document: no list.
    test::FakeClaude claude(root() / "claude-fake");
    claude.scenario(Json::parse(R"({"auth_status": {"answer": {"loggedIn": false}}})"));
    test::ScopedEnv claude_scenario("FAKE_CLAUDE_SCENARIO", claude.scenario_path().string());
    test::ScopedEnv codex_login("FAKE_CODEX_LOGIN", "Logged in using ChatGPT");
    // Only the last word reads as a version: 7) has no dot, and the v is dropped, giving 0.9.1.
    test::ScopedEnv gemini_version("FAKE_VERSION_GEMINI", "gemini (build 7) v0.9.1");
    test::ScopedEnv openai_key("OPENAI_API_KEY", "sk-env-12345678");
    link("claude", test::FakeClaude::program());
    link("codex", fakes_dir() / "codex");
    link("gemini", fakes_dir() / "version-printer");
    test::write_file(home() / ".gemini" / "settings.json", "{\"mcpServers\": {\"c\": {\"command\": \"cor-vex\"}}}");
    // Compared later rather than expected to be empty, since an earlier test in the same process
    // may have set it. A provisional list must leave it as it was.
    auto before = agent_hooks_state("codex");

    auto view = call("access_agents", Json::object());
    ASSERT_TRUE(view.value) << view.rejection;
    EXPECT_EQ((*view.value)["provisional"], true);
    const Json& list = (*view.value)["agents"];
    // Own detection lists agents whether installed or not. The checks below go by position: 0 is
    // claude, 1 codex, 3 gemini, and 4 one that is not installed.
    ASSERT_EQ(list.size(), 12u);
    EXPECT_EQ(list[0]["id"], "claude");
    EXPECT_EQ(list[0]["installed"], true);
    EXPECT_EQ(list[0]["version"], "2.1.0");
    EXPECT_EQ(list[0]["sign_in"]["state"], "signed_out");
    EXPECT_EQ(list[1]["version"], "0.46.0");
    EXPECT_EQ(list[1]["sign_in"]["state"], "signed_in");
    // The key variable is the evidence given, even though the login line set above would also show
    // codex signed in.
    EXPECT_EQ(list[1]["sign_in"]["evidence"], "api_key_env");
    EXPECT_EQ(list[1]["sign_in"]["api_key_env"], Json::array({"OPENAI_API_KEY"}));
    EXPECT_EQ(list[3]["version"], "0.9.1");
    EXPECT_EQ(list[3]["corvex"]["mcp"], "configured");
    EXPECT_EQ(list[3]["acp_ready"], true);
    EXPECT_EQ(list[4]["installed"], false);
    EXPECT_EQ(list[4]["acp_ready"], false);
    EXPECT_EQ(agent_hooks_state("codex"), before);

    auto codex = call("access_account", {{"agent", "codex"}});
    ASSERT_TRUE(codex.value);
    EXPECT_EQ(*codex.value, "your ChatGPT account");
    claude.scenario(Json::parse(
        R"({"auth_status": {"answer": {"loggedIn": true, "email": "p@example.com", "subscriptionType": "pro"}}})"));
    auto account = call("access_account", {{"agent", "claude"}});
    ASSERT_TRUE(account.value);
    EXPECT_EQ(*account.value, "p@example.com (Pro)");
    // An agent with no account to show answers null, not a rejection.
    EXPECT_EQ(*call("access_account", {{"agent", "gemini"}}).value, nullptr);
}

}  // namespace
}  // namespace corvex::access
