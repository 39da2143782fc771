#include "app/command_modules.hpp"
#include "command/registry.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "app/state_setup.hpp"
#include "command/dispatch.hpp"
#include "shell/app.hpp"
#include "support/fixtures.hpp"
#include "support/recording_host.hpp"

namespace corvex::app {
namespace {

using test::invoke;
using test::json_payload;

// The commands of the process, file, project, instance and update modules
// reach their functions through the real dispatcher and table.
TEST(CommandModules, ProcessProjectInstanceAndUpdateCommandsAnswer) {
    test::TempDir data;
    test::TempDir empty;
    auto registry = std::make_shared<command::Registry>();
    register_all_commands(*registry);
    test::RecordingHost host;
    host.set_data_dir(data.path());
    command::Dispatcher d(registry, &host);
    d.manage(make_app_state({.data_dir = data.path()}));

    auto missing = (data / "nothing").string();
    struct Case {
        const char* name;
        std::string payload;
        std::string answer;
    };
    const Case cases[] = {
        {"project_info", Json{{"root", missing}}.dump(),
         R"({"exists":false,"repo":false,"branch":null,"worktrees":0,"worktree_paths":[]})"},
        {"run_targets", Json{{"cwd", empty.path().string()}}.dump(), "[]"},
        {"kept_sessions", R"({"ids":["a"]})", "[]"},
        {"update_keep", R"({"to":"0.6.0"})", "false"},
        {"update_confirm", "{}", "null"},
        {"update_skipped", "{}", "null"},
        {"restart_app", "{}", "null"},
    };
    for (const auto& c : cases) {
        auto a = invoke(d, c.name, json_payload(c.payload));
        ASSERT_TRUE(a.answered) << c.name;
        ASSERT_TRUE(a.value) << c.name << ": " << a.rejection;
        EXPECT_EQ(a.value->dump(), c.answer) << c.name;
    }
    EXPECT_EQ(host.exit_requests(), std::vector<int>{0});
    EXPECT_EQ(invoke(d, "run_targets", json_payload(Json{{"cwd", missing}}.dump())).rejection,
              "No such file or directory (os error 2)");
    // Answered on the terminal registry of the state.
    auto quiet = invoke(d, "quiet_sessions", json_payload(R"({"sessions":[{"id":"none"}]})"));
    ASSERT_TRUE(quiet.value) << quiet.rejection;
    EXPECT_EQ(quiet.value->dump(), "[]");
}

// Before the state exists, a command that takes it says so, whatever its
// arguments: the state is taken before any of them is read.
TEST(CommandModules, TheStateIsTakenBeforeAnyArgument) {
    auto registry = std::make_shared<command::Registry>();
    register_all_commands(*registry);
    test::RecordingHost host;
    command::Dispatcher d(registry, &host);
    for (const char* name : {"save_workspace", "save_avatar", "save_attachment", "auto_answer_save",
                             "queen_forget_conversation", "queen_sweep_conversation_configs", "kept_sessions",
                             "mac_pool_folder"}) {
        // Every argument of the wrong type: an argument read first would name it.
        auto a = invoke(d, name, json_payload(R"({"json":1,"data":1,"name":1,"session":1,"keep":1,"ids":1,"cwd":1})"));
        EXPECT_EQ(a.rejection, fmt::format("state not managed for field `state` on command `{}`. You must call "
                                           "`.manage()` before using this command",
                                           name));
    }
}

}  // namespace
}  // namespace corvex::app

namespace corvex::app {
namespace {

// The whole command surface stands: every name the front end may call has a
// function, so none answers the not-available sentence, and no function
// hides under a name the dispatcher would never match. Nothing is called:
// some commands act at once.
TEST(CommandModules, EveryNameOfTheTableHasARegisteredFunction) {
    command::Registry registry;
    shell::register_app_commands(registry, nullptr);
    std::vector<std::string> missing;
    std::set<std::string> named;
    for (const auto& row : command::command_table()) {
        named.emplace(row.name);
        if (!registry.find(row.name)) missing.emplace_back(row.name);
    }
    ASSERT_EQ(named.size(), 371u);
    EXPECT_TRUE(missing.empty()) << missing.size() << " names without a function: " << fmt::format("{}", fmt::join(missing, ", "));
    EXPECT_EQ(registry.size(), named.size() - missing.size()) << "a function is registered under a name outside the table";
}

}  // namespace
}  // namespace corvex::app
