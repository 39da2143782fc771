// The catalogue and brief commands end to end, through the dispatcher.
#include "roles/commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/command_modules.hpp"
#include "app/state_setup.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "platform/off_main.hpp"
#include "roles/host_run.hpp"
#include "roles/builtin.hpp"
#include "roles/catalogue.hpp"
#include "support/fixtures.hpp"
#include "support/recording_host.hpp"

namespace corvex::roles {
namespace {

using namespace std::chrono_literals;

class RoleCommands : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        fs::create_directories(app_data());
        auto registry = std::make_shared<command::Registry>();
        app::register_all_commands(*registry);
        dispatcher = std::make_unique<command::Dispatcher>(registry, &host);
        state = app::make_app_state({.data_dir = app_data(), .hook_token = "h", .agent_token = "a", .hook_port = 4000});
        dispatcher->manage(state);
    }
    void TearDown() override {
        roles::set_host_runner({});
        dispatcher.reset();
        TempHomeTest::TearDown();
    }
    test::Answer call(const std::string& name, Json payload) {
        return test::invoke(*dispatcher, name, command::Payload(std::move(payload)));
    }

    test::RecordingHost host;
    std::shared_ptr<app::AppState> state;
    std::unique_ptr<command::Dispatcher> dispatcher;
};

TEST_F(RoleCommands, SaveLoadResetAndARefusedSave) {
    auto loaded = call("roles_load", Json::object());
    ASSERT_TRUE(loaded.value) << loaded.rejection;
    EXPECT_EQ(*loaded.value, to_json(defaults()));
    EXPECT_EQ(loaded.value->dump().substr(0, 16), R"({"roles":[{"id":)");

    Json mine = to_json(defaults());
    mine["roles"][0]["name"] = "  Chief planner ";
    mine["roles"][0]["permission"] = "";
    mine["enforce_rights"] = false;
    auto saved = call("roles_save", {{"registry", mine}});
    ASSERT_TRUE(saved.value) << saved.rejection;
    EXPECT_EQ((*saved.value)["roles"][0]["name"], "Chief planner");
    EXPECT_EQ((*saved.value)["roles"][0]["permission"], "default");
    EXPECT_EQ(*call("roles_load", Json::object()).value, *saved.value);
    EXPECT_FALSE(load(app_data()).enforce_rights);

    const std::string before = test::read_file(app_data() / "roles.json");
    mine["roles"][1]["deny"] = Json::array({"Bash(a,b)"});
    auto refused = call("roles_save", {{"registry", mine}});
    EXPECT_EQ(refused.rejection, "\u201cPlan Reviewer\u201d: the tool \u201cBash(a,b)\u201d cannot contain a comma.");
    EXPECT_EQ(test::read_file(app_data() / "roles.json"), before);

    auto unreadable = call("roles_save", {{"registry", {{"roles", Json::array({{{"id", "x"}}})}}}});
    EXPECT_NE(unreadable.rejection.find("missing field `name`"), std::string::npos) << unreadable.rejection;
    EXPECT_NE(unreadable.rejection.find("registry"), std::string::npos) << unreadable.rejection;

    auto reset = call("roles_reset", Json::object());
    ASSERT_TRUE(reset.value) << reset.rejection;
    EXPECT_EQ(*reset.value, to_json(defaults()));
    EXPECT_EQ(load(app_data()), defaults());
}

TEST_F(RoleCommands, TheBriefOfAFolderOnThisComputer) {
    test::GitRepo repo(root() / "work");
    repo.commit_file("a", "a");
    repo.git({"remote", "add", "origin", "https://gitlab.example.com/g/p.git"});
    auto brief = call("role_brief", {{"id", "coder"}, {"cwd", repo.path().string()}, {"solo", false}, {"onMac", ""}});
    ASSERT_TRUE(brief.value) << brief.rejection;
    const std::string text = brief.value->get<std::string>();
    EXPECT_TRUE(text.starts_with("Your role in Corvex: Developer (developer; on the agent bus: coder)."));
    EXPECT_NE(text.find("GitLab: run glab"), std::string::npos);
    EXPECT_NE(text.find("Commit your work on your branch before you say done"), std::string::npos);
    EXPECT_TRUE(text.ends_with("\n\n" + std::string("Where you run: this computer (the machine the Corvex app runs "
                                                    "on, through the host pool), not on the build host. This computer "
                                                    "has little memory to spare: heavy Rust/cargo builds (cargo build, "
                                                    "cargo test of whole crates, release builds, cargo fast) belong on "
                                                    "the build host; ask the Derar to run them there. Here keep to "
                                                    "cargo check and filtered tests.")));

    auto plain = call("role_brief", {{"id", "check"}, {"solo", true}, {"task", 4}});
    ASSERT_TRUE(plain.value) << plain.rejection;
    EXPECT_NE(plain.value->get<std::string>().find("shared task #4"), std::string::npos);
    EXPECT_EQ(plain.value->get<std::string>().find("Where you run"), std::string::npos);

    EXPECT_EQ(call("role_brief", {{"id", "nobody"}, {"solo", false}}).rejection, "No role \u201cnobody\u201d.");
}

TEST_F(RoleCommands, TheBriefOfAFolderOnAHost) {
    test::GitRepo repo(root() / "remote-work");
    repo.git({"remote", "add", "origin", "git@github.com:o/r.git"});
    std::vector<std::pair<std::string, std::chrono::seconds>> asked;
    // The host is this computer: the script goes to a local bash on its standard input.
    roles::set_host_runner([&](std::string_view alias, std::string_view script,
                                std::chrono::seconds limit) -> Result<std::string> {
        asked.emplace_back(std::string(alias), limit);
        TRY(auto out, off_main::output_within(process::Command("bash", {"-s"}), limit,
                                              off_main::Options{.input = std::string(script)}));
        return out.out;
    });
    auto brief = call("role_brief", {{"id", "developer"}, {"cwd", repo.path().string()}, {"host", "h1"}, {"solo", false}});
    ASSERT_TRUE(brief.value) << brief.rejection;
    const std::string text = brief.value->get<std::string>();
    EXPECT_NE(text.find("GitHub: use gh"), std::string::npos);
    EXPECT_NE(text.find(", then push it; if the push fails"), std::string::npos);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], std::pair(std::string("h1"), std::chrono::seconds(8)));

    // A host that does not answer gives the brief of a plain folder.
    roles::set_host_runner([](std::string_view alias, std::string_view, std::chrono::seconds) -> Result<std::string> {
        return fail(std::string(alias) + " did not answer within 8 s");
    });
    auto silent = call("role_brief", {{"id", "developer"}, {"cwd", "~/src/app"}, {"host", "h1"}, {"solo", false}});
    ASSERT_TRUE(silent.value) << silent.rejection;
    EXPECT_NE(silent.value->get<std::string>().find("Save your changes in the project folder"), std::string::npos);
    EXPECT_EQ(silent.value->get<std::string>().find("GitHub"), std::string::npos);
}

TEST_F(RoleCommands, StoppingATerminalForgetsItsWorkerFile) {
    test::write_file(app_data() / "worker-mcp-ab12.json", "{}");
    auto killed = call("kill_pty", {{"id", "ab12"}});
    ASSERT_TRUE(killed.value) << killed.rejection;
    EXPECT_FALSE(fs::exists(app_data() / "worker-mcp-ab12.json"));
}

}  // namespace
}  // namespace corvex::roles
