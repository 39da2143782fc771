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

// A refused call names the first argument, in the command's declared order,
// that is missing or of the wrong type, even when later ones are wrong too;
// nothing runs before the arguments are read.
TEST(CommandModules, ARefusedCallNamesItsFirstBadArgumentInDeclaredOrder) {
    test::TempDir data;
    auto registry = std::make_shared<command::Registry>();
    register_all_commands(*registry);
    test::RecordingHost host;
    host.set_data_dir(data.path());
    command::Dispatcher d(registry, &host);
    d.manage(make_app_state({.data_dir = data.path()}));

    const auto missing = [](std::string_view name, std::string_view key) {
        return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, name, name,
                           key);
    };
    struct Case {
        const char* name;
        std::string payload;
        const char* key;  // the argument the refusal names
        bool absent;      // refused as missing rather than as of the wrong type or range
    };
    const Case cases[] = {
        {"agent_start", R"({"agent":1,"cwd":1})", "id", true},
        {"agent_start", R"({"id":"a","agent":"x"})", "cwd", true},
        {"agent_start", R"({"id":"a","agent":"x","cwd":"/","resumeId":1,"queen":"y"})", "resumeId", false},
        {"agent_start", R"({"id":"a","agent":"x","cwd":"/","person":true,"queen":"y","queenAsk":"y"})", "queen",
         false},
        {"agent_start", R"({"id":"a","agent":"x","cwd":"/","queenAsk":"y","files":[1]})", "queenAsk", false},
        {"agent_start", R"({"id":"a","agent":"x","cwd":"/","role":"r","files":[1]})", "files", false},
        {"agent_prompt", R"({"id":"a","text":"t","files":"f"})", "files", false},
        {"agent_prompt", R"({"id":"a","files":1})", "text", true},
        {"agent_respond", R"({"id":"a","requestId":"r"})", "optionId", true},
        {"agent_respond", R"({"id":"a","requestId":2,"optionId":3})", "requestId", false},
        {"agent_set_role", R"({"id":"a","agent":2,"role":3})", "agent", false},
        {"agent_set_mode", R"({"id":"a"})", "mode", true},
        {"agent_cancel", "{}", "id", true},
        {"agent_stop", R"({"id":5})", "id", false},
        {"agent_tui_line", R"({"id":"a","agent":1})", "agent", false},
        {"models_catalog", R"({"force":"yes"})", "force", false},
        {"open_link", R"({"target":"t","cwd":"/","reveal":"no","host":1})", "reveal", false},
        {"open_link", R"({"target":"t","cwd":"/","reveal":false,"host":1})", "host", false},
        {"open_link", R"({"cwd":"/","reveal":false})", "target", true},
        {"open_view_link", "{}", "url", true},
        {"dock_badge", R"({"count":-1})", "count", false},
        {"update_keep", R"({"to":1})", "to", false},
    };
    for (const auto& c : cases) {
        auto a = invoke(d, c.name, json_payload(c.payload));
        ASSERT_TRUE(a.answered) << c.name << " " << c.payload;
        EXPECT_FALSE(a.value) << c.name << " " << c.payload;
        if (c.absent) {
            EXPECT_EQ(a.rejection, missing(c.name, c.key)) << c.payload;
        } else {
            // "invalid type" or, for a number out of range, "invalid value".
            EXPECT_TRUE(a.rejection.starts_with(fmt::format("invalid args `{}` for command `{}`: invalid ", c.key,
                                                            c.name)))
                << c.payload << ": " << a.rejection;
        }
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
    ASSERT_EQ(named.size(), command::command_table().size()) << "a name stands twice in the table";
    EXPECT_TRUE(missing.empty()) << missing.size() << " names without a function: " << fmt::format("{}", fmt::join(missing, ", "));
    EXPECT_EQ(registry.size(), named.size() - missing.size()) << "a function is registered under a name outside the table";
}

}  // namespace
}  // namespace corvex::app
