#include "remote_setup/commands.hpp"

#include <gtest/gtest.h>

#include "app/command_modules.hpp"
#include "app/state_setup.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "support/fixtures.hpp"
#include "support/recording_host.hpp"

namespace corvex::remote_setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SetupCommands : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        fs::create_directories(app_data());
        auto registry = std::make_shared<command::Registry>();
        app::register_all_commands(*registry);
        dispatcher = std::make_unique<command::Dispatcher>(registry, &host);
        dispatcher->manage(app::make_app_state({.data_dir = app_data()}));
    }
    void TearDown() override {
        dispatcher.reset();
        TempHomeTest::TearDown();
    }
    test::Answer call(const std::string& name, const Json& args) {
        return test::invoke(*dispatcher, name, test::json_payload(args.dump()), 30s);
    }
    test::RecordingHost host;
    std::unique_ptr<command::Dispatcher> dispatcher;
};

TEST_F(SetupCommands, AnswersOfTheSmallCommands) {
    fs::copy_file(fs::path(CORVEX_SOURCE_DIR) / "tests/fakes/xdg-open", bin() / "xdg-open");
    test::ScopedEnv log("FAKE_XDG_OPEN_LOG", (root() / "open.log").string());
    auto page = call("setup_key_page", Json{{"url", "git@github.com:team/repo.git"}, {"kind", "deploy"}});
    ASSERT_TRUE(page.value) << page.rejection;
    EXPECT_TRUE(page.value->is_null());
    // The opener runs on its own: its line is whole once it ends in a line break
    // (the file is there, empty, a moment before).
    const fs::path opened = root() / "open.log";
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!(fs::exists(opened) && test::read_file(opened).ends_with("\n")) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(test::read_file(root() / "open.log"), "https://github.com/team/repo/settings/keys/new\n");
    EXPECT_EQ(call("setup_key_page", Json{{"url", "x"}, {"kind", "deploy"}}).rejection,
              "The app knows the key pages of GitHub and GitLab only.");

    EXPECT_TRUE(call("setup_cancel", Json{{"job", "unknown"}}).value->is_null());
    auto input = call("setup_connect", Json{{"target", "-oProxyCommand=x"}});
    ASSERT_TRUE(input.value);
    EXPECT_EQ((*input.value)["diagnosis"]["kind"], "input");
    auto lines = call("setup_alias_lines", Json{{"name", "b1"}, {"host", "h"}, {"user", "u"}, {"port", 22}});
    ASSERT_TRUE(lines.value) << lines.rejection;
    EXPECT_EQ(*lines.value, "# Added by Corvex\nHost b1\n    HostName h\n    User u\n    ServerAliveInterval 15\n");
    EXPECT_EQ(call("setup_install", Json{{"alias", "b1"}, {"job", "j"}, {"what", "x"}}).rejection, "unknown step");
    EXPECT_EQ(call("setup_git_config_lines", Json{{"hosts", Json::array()}}).rejection,
              "A git server name is not usable.");
    EXPECT_EQ(call("setup_facts", Json{{"alias", "-x"}}).rejection, "invalid host");
}

}  // namespace
}  // namespace corvex::remote_setup
