#include "command/dispatch.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/build_paths.hpp"

namespace corvex::command {
namespace {

struct Declared {
    std::string name;
    CommandKind kind;
    int subsystem;
};

// The declaration's command lines (not its event rows), read here apart from the generator, so
// that the counts come from the one list a new command is written in.
std::vector<Declared> declared_commands() {
    std::ifstream in(std::filesystem::path(CORVEX_SOURCE_DIR) / "src/command/commands.decl");
    std::vector<Declared> rows;
    int part = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#' || line[0] == ' ') continue;
        std::istringstream words(line);
        std::string first, second;
        words >> first >> second;
        if (first == "part") {
            part = std::stoi(second);
        } else if (first != "event") {  // events are the page's, not commands
            rows.push_back({first, second == "sync" ? CommandKind::Sync : CommandKind::Async, part});
        }
    }
    return rows;
}

TEST(CommandTable, HoldsEveryDeclaredNameOnceWithItsKind) {
    const auto declared = declared_commands();
    ASSERT_FALSE(declared.empty()) << "no command read from the declaration";
    std::map<std::string, CommandKind> wanted;
    for (const auto& d : declared) EXPECT_TRUE(wanted.emplace(d.name, d.kind).second) << "declared twice: " << d.name;
    auto table = command_table();
    EXPECT_EQ(table.size(), declared.size());
    std::set<std::string_view> names;
    std::map<std::string, CommandKind> held;
    for (const auto& row : table) {
        EXPECT_TRUE(names.insert(row.name).second) << "twice: " << row.name;
        held.emplace(row.name, row.kind);
    }
    EXPECT_EQ(held, wanted);
}

TEST(CommandTable, NamesAreSnakeCaseOf6To32Characters) {
    const std::regex shape("[a-z_]{6,32}");
    for (const auto& row : command_table()) {
        EXPECT_TRUE(std::regex_match(std::string(row.name), shape)) << row.name;
    }
}

TEST(CommandTable, CountsPerSubsystemMatchTheDeclaredParts) {
    // subsystem -> {asynchronous, synchronous}
    std::map<int, std::pair<int, int>> expected;
    for (const auto& d : declared_commands()) {
        auto& c = expected[d.subsystem];
        (d.kind == CommandKind::Async ? c.first : c.second)++;
    }
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(expected.count(24), 0u) << "the tool catalogue implements no command";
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
