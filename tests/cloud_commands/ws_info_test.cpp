/*
 * Checks the launch facts that `ws_info` answers with, their order included, through a dispatcher
 * and by a direct call to ws_info::info. Environment variables, temporary folders and the options
 * of the app state decide the expected values. The dispatcher needs that state managed before the
 * call; without it the command is rejected.
 */
#include "cloud_commands/ws_info.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/command_modules.hpp"
#include "app/state_setup.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "support/event_host.hpp"
#include "support/fixtures.hpp"
#include "support/recording_host.hpp"
#include "terminals/launch.hpp"

namespace corvex::cloud_commands {
namespace {

using app::AppStateOptions;
using command::Dispatcher;
using app::make_app_state;
using command::Payload;
using command::Registry;
using app::register_all_commands;

class WsInfoTest : public test::TempHomeTest {};

TEST_F(WsInfoTest, AnswersTheLaunchFactsInTheirOrder) {
    // USERNAME supplies the expected login, and COR_VEX_DATA_DIR the expected `data_dir`.
    test::ScopedEnv user("USERNAME", "ada");
    test::ScopedEnv companion("COR_VEX_DATA_DIR", (root() / "cv").string());
    auto registry = std::make_shared<Registry>();
    register_all_commands(*registry);
    test::EventHost host;
    Dispatcher dispatcher(registry, &host);
    auto state = make_app_state(AppStateOptions{.data_dir = app_data(), .hook_port = 51234});
    dispatcher.manage(state);

    auto answer = test::invoke(dispatcher, "ws_info", Payload(Json::object()));
    ASSERT_TRUE(answer.value) << answer.rejection;
    // Filled in the order the answer must have, since the two are compared as dumped text.
    Json want = Json::object();
    want["hook_port"] = 51234;
    want["settings_path"] = (app_data() / "claude-hooks.json").string();
    want["home"] = home().string();
    // This is the companion's folder from the environment, not the state's `data_dir` option,
    // under which the settings and queen paths lie.
    want["data_dir"] = (root() / "cv").string();
    want["queen_dir"] = (app_data() / "queen").string();
    want["shell_dir"] = terminals::launch::shell_dir().string();
    want["login"] = "ada";
    want["full_name"] = nullptr;
    EXPECT_EQ(answer.value->dump(), want.dump());
}

TEST_F(WsInfoTest, FailedLookupLeavesLoginEmptyAndNoFullName) {
    auto state = make_app_state(AppStateOptions{.data_dir = app_data()});
    auto doc = ws_info::info(*state, std::nullopt);
    // With no lookup result the login is an empty string while the full name is null, so a reader
    // must handle the two differently.
    EXPECT_EQ(doc["login"], "");
    EXPECT_TRUE(doc["full_name"].is_null());
    EXPECT_EQ(doc["hook_port"], state->hook_port);
}

TEST_F(WsInfoTest, WithoutStateTheCommandIsRejected) {
    auto registry = std::make_shared<Registry>();
    register_all_commands(*registry);
    test::EventHost host;
    // No manage() call follows, which is the whole difference from the first test.
    Dispatcher dispatcher(registry, &host);
    auto answer = test::invoke(dispatcher, "ws_info", Payload(Json::object()));
    ASSERT_FALSE(answer.value);
    EXPECT_EQ(answer.rejection,
              "state not managed for field `state` on command `ws_info`. You must call `.manage()` before using "
              "this command");
}

}  // namespace
}  // namespace corvex::cloud_commands
