#include "command/dispatch.hpp"

#include <map>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace corvex::command {
namespace {

TEST(CommandTable, Holds371UniqueNames300AsyncAnd71Sync) {
    auto table = command_table();
    EXPECT_EQ(table.size(), 371u);
    std::set<std::string_view> names;
    int async = 0;
    for (const auto& row : table) {
        EXPECT_TRUE(names.insert(row.name).second) << "twice: " << row.name;
        if (row.kind == CommandKind::Async) ++async;
    }
    EXPECT_EQ(async, 300);
    EXPECT_EQ(static_cast<int>(table.size()) - async, 71);
}

TEST(CommandTable, NamesAreSnakeCaseOf6To32Characters) {
    const std::regex shape("[a-z_]{6,32}");
    for (const auto& row : command_table()) {
        EXPECT_TRUE(std::regex_match(std::string(row.name), shape)) << row.name;
    }
}

TEST(CommandTable, CountsPerSubsystemMatchThePublishedTotals) {
    // subsystem -> {asynchronous, synchronous}
    const std::map<int, std::pair<int, int>> expected = {
        {1, {4, 3}},   {2, {1, 9}},   {3, {6, 7}},   {4, {10, 14}}, {5, {1, 1}},   {6, {1, 0}},
        {7, {7, 1}},   {8, {5, 0}},   {9, {25, 2}},  {10, {14, 0}}, {11, {10, 0}}, {12, {9, 2}},
        {13, {10, 4}}, {14, {7, 3}},  {15, {8, 1}},  {16, {8, 0}},  {17, {10, 2}}, {18, {0, 1}},
        {19, {14, 4}}, {20, {13, 0}}, {21, {6, 0}},  {22, {10, 0}}, {23, {3, 6}},  {25, {8, 2}},
        {26, {1, 0}},  {27, {27, 0}}, {28, {7, 1}},  {29, {3, 3}},  {30, {5, 0}},  {31, {5, 4}},
        {32, {10, 1}}, {33, {6, 0}},  {34, {8, 0}},  {35, {38, 0}},
    };
    std::map<int, std::pair<int, int>> counted;
    for (const auto& row : command_table()) {
        auto& c = counted[row.subsystem];
        (row.kind == CommandKind::Async ? c.first : c.second)++;
    }
    EXPECT_EQ(counted, expected);
}

TEST(CommandTable, KindsOfCommandPairsThatDiffer) {
    const std::map<std::string_view, CommandKind> cases = {
        {"cloud_connect_start", CommandKind::Async}, {"cloud_connect_cancel", CommandKind::Sync},
        {"update_keep", CommandKind::Async},         {"update_confirm", CommandKind::Sync},
        {"update_skipped", CommandKind::Sync},       {"agent_stop", CommandKind::Sync},
        {"agent_set_role", CommandKind::Sync},       {"agent_start", CommandKind::Async},
        {"spawn_session", CommandKind::Async},       {"landing_source_set", CommandKind::Sync},
        {"ws_info", CommandKind::Async},             {"dock_badge", CommandKind::Sync},
    };
    for (const auto& [name, kind] : cases) {
        const CommandRow* row = find_command(name);
        ASSERT_NE(row, nullptr) << name;
        EXPECT_EQ(row->kind, kind) << name;
    }
}

TEST(CommandTable, ExactlyTheFortyOneParameterlessAsyncCommandsDropTheirPayload) {
    const std::set<std::string_view> none = {
        "access_agents", "access_state", "bus_diaries", "change_trace_offered", "claude_version",
        "cloud_computers", "cloud_run_caps", "cloud_run_list", "cloud_runners_list", "cloud_sign_out",
        "computer_name", "corvex_channel", "corvex_local_status", "cv_instance_changed", "cv_posture",
        "cv_services", "cv_verify", "cv_versions", "direct_messages", "exchange_audit", "instance_version",
        "intel_caps", "intel_enforced_policy", "iterm_profile", "lead_token_create", "lead_token_revoke",
        "lead_token_status", "machine_suggestions", "members_list", "model_credit", "plan_send_offered",
        "platform_info", "plugins_mcp_settle", "recent_sessions", "remote_back_pending", "sccache_status",
        "setup_create_key", "team_chat_offered", "team_stop_live", "token_ledger_tasks", "worker_resume",
    };
    ASSERT_EQ(none.size(), 41u);
    for (const auto& row : command_table()) {
        bool marked = row.args == CommandArgs::None;
        EXPECT_EQ(marked, none.count(row.name) == 1) << row.name;
        if (marked) {
            EXPECT_EQ(row.kind, CommandKind::Async) << row.name;
        }
    }
}

TEST(CommandTable, LookupIsExact) {
    EXPECT_NE(find_command("spawn_session"), nullptr);
    for (const char* near : {"Spawn_session", "spawn_Session", "spawn_session ", " spawn_session", "spawn",
                             "spawn_sessio", "spawn_sessions", "plugin:dialog|open", ""}) {
        EXPECT_EQ(find_command(near), nullptr) << '"' << near << '"';
    }
}

}  // namespace
}  // namespace corvex::command
