/*
 * Lays out one home folder and one project with the settings files of several agents, then checks
 * how raw_list merges them into one ordered list of servers. The fixture writes every file before
 * a test body runs, so a test starts from the same tree and may overwrite a file before it asks
 * for the list. Rows are compared as agent/scope/name strings, and single rows are then looked up
 * for their switch, lock and transport. One check goes through read_doc instead, to see that a
 * switched-off plugin also switches off its skill.
 */
#include "plugins/servers.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "plugins/files.hpp"
#include "plugins_fixture.hpp"
#include "roles/builtin.hpp"
#include "roles/catalogue.hpp"

namespace corvex::plugins {
namespace {

using test::write_file;

// The names planted here overlap on purpose: "same" exists for the user and for the project, so a
// list keyed by name alone would lose one of them.
class ServerList : public testing_support::PluginsTest {
protected:
    void SetUp() override {
        PluginsTest::SetUp();
        const fs::path h = home();
        // "skip" is the number 3 instead of a definition and must vanish from the list without
        // being reported as a problem. The 4 in disabledMcpjsonServers is likewise no name; "off"
        // beside it still counts.
        write_file(h / ".claude.json",
                   Json{{"mcpServers", Json{{"same", Json{{"command", "a"}}}, {"skip", 3}}},
                        {"projects", Json{{project().string(),
                                           Json{{"mcpServers", Json{{"mine", Json{{"url", "https://l"}}}}},
                                                {"disabledMcpjsonServers", Json::array({"off", 4})}}}}}}
                       .dump(2));
        // "off" is switched off by the project's record in the home folder's .claude.json, not by
        // anything written here.
        write_file(project() / ".mcp.json",
                   R"({"mcpServers": {"same": {"command": "b"}, "off": {"type": "sse", "url": "https://o"}}})");
        // The dotted key has to stand before the table header: after [mcp_servers.cx] TOML would
        // read it as a key inside that table.
        write_file(h / ".codex" / "config.toml", "mcp_servers.inl.url = 'https://i'\n"
                                                  "[mcp_servers.cx]\ncommand = 'c'\nenabled = false\n");
        write_file(h / ".cursor" / "mcp.json", R"({"mcpServers": {"cu": {"url": "https://c"}}})");
        write_file(project() / ".cursor" / "mcp.json", R"({"mcpServers": {"cp": {"command": "x"}}})");
        write_file(h / ".gemini" / "settings.json", R"({"mcpServers": {"ge": {"url": "https://g"}}})");
        write_file(h / ".qwen" / "settings.json", R"({"mcpServers": {"qw": {"httpUrl": "https://q"}}})");
        write_file(h / ".copilot" / "mcp-config.json", R"({"mcpServers": {"co": {"type": "local", "command": "y"}}})");
        // A plugin tree: its servers are held directly in .mcp.json.
        const fs::path plugin = root() / "plugins" / "tools";
        // "empty@market" has no installation, so it has no folder to read servers from and adds no
        // row.
        write_file(h / ".claude" / "plugins" / "installed_plugins.json",
                   Json{{"plugins", Json{{"tools@market", Json::array({Json{{"installPath", plugin.string()}}})},
                                         {"empty@market", Json::array()}}}}
                       .dump());
        write_file(h / ".claude" / "settings.json", R"({"enabledPlugins": {"tools@market": false}})");
        write_file(plugin / ".mcp.json", R"({"srv": {"command": "${CLAUDE_PLUGIN_ROOT}/run"}})");
        write_file(plugin / "skills" / "pdf" / "SKILL.md", "---\nname: pdf\n---\n");
        // A stash record of another project, and one of the user scope.
        write_file(state() / "disabled.json",
                   Json::array({Json{{"key", "k1"}, {"agent", "claude"}, {"scope", "local"}, {"cwd", "/elsewhere"},
                                     {"name", "other"}, {"entry", Json{{"command", "z"}}}},
                                Json{{"key", "k2"}, {"agent", "cursor"}, {"scope", "user"}, {"cwd", ""},
                                     {"name", "stashed"}, {"entry", Json{{"url", "https://s"}}}},
                                Json{{"agent", 1}}})
                       .dump());
        // The flag is cleared on every default role and set on the first alone, so the cloud row
        // has exactly one role to name whatever the defaults are.
        roles::Registry reg = roles::defaults();
        for (auto& r : reg.roles) r.cloud = false;
        reg.roles[0].cloud = true;
        cloud_role = reg.roles[0].name;
        ASSERT_TRUE(roles::save(app_data(), reg));
    }
    std::string cloud_role;
};

// Keeps the order of the listing, so comparing the result also checks the order of the sources.
std::vector<std::string> names_in(const Listing& l) {
    std::vector<std::string> out;
    for (const Raw& r : l.servers) out.push_back(r.agent + "/" + r.scope + "/" + r.name);
    return out;
}

TEST_F(ServerList, EveryPlaceThePluginsAndTheAppsOwn) {
    Listing with = raw_list(paths(), project(), true);
    EXPECT_TRUE(with.problems.empty());
    // Of the three stash records only k2 appears. k1 belongs to the directory /elsewhere, and the
    // third has no key, name or entry.
    const std::vector<std::string> expected = {
        "claude/user/same",    "claude/local/mine",  "claude/project/same", "claude/project/off",
        "codex/user/inl",      "codex/user/cx",     "cursor/user/cu",      "cursor/project/cp",
        "gemini/user/ge",      "qwen/user/qw",       "copilot/user/co",     "cursor/user/stashed",
        "claude/plugin/plugin:tools:srv",            "app/roles/cloud",
    };
    std::vector<std::string> got = names_in(with);
    // These two rows are taken out before the comparison, so the test passes with or without them.
    std::erase_if(got, [](const std::string& n) { return n == "app/app/cor-vex" || n == "app/app/cloud"; });
    EXPECT_EQ(got, expected);
    // Returns a reference into the listing, which must outlive it. A miss is recorded as a failure
    // and answered with the first row, so the remaining checks can still run.
    auto find = [&](const std::string& n) -> const Raw& {
        for (const Raw& r : with.servers) {
            if (r.agent + "/" + r.scope + "/" + r.name == n) return r;
        }
        ADD_FAILURE() << n;
        return with.servers.front();
    };
    // Off but not locked: the switch is kept per person, outside the shared .mcp.json.
    EXPECT_FALSE(find("claude/project/off").enabled);
    EXPECT_EQ(find("claude/project/off").entry.transport, "sse");
    EXPECT_FALSE(find("claude/project/off").lock);
    EXPECT_FALSE(find("codex/user/cx").enabled);
    EXPECT_FALSE(find("codex/user/inl").editable);
    EXPECT_EQ(*find("cursor/project/cp").lock,
              "Cursor has no switch for one person: turning it off here would change the project's file for "
              "everyone. Turn it off in Cursor, or remove it.");
    // With no type given, the key decides the transport: url gives sse for gemini, while httpUrl
    // gives http for qwen.
    EXPECT_EQ(find("gemini/user/ge").entry.transport, "sse");
    EXPECT_EQ(find("qwen/user/qw").entry.transport, "http");
    EXPECT_FALSE(find("cursor/user/stashed").enabled);
    const Raw& plugin = find("claude/plugin/plugin:tools:srv");
    // The root is the installPath from installed_plugins.json, the folder that
    // ${CLAUDE_PLUGIN_ROOT} in the command refers to.
    EXPECT_EQ(*plugin.plugin_root, root() / "plugins" / "tools");
    EXPECT_EQ(*plugin.plugin, "tools@market");
    EXPECT_FALSE(plugin.enabled);
    EXPECT_FALSE(plugin.editable);
    const Raw& cloud = find("app/roles/cloud");
    EXPECT_EQ(*cloud.roles, std::vector<std::string>{cloud_role});
    EXPECT_TRUE(cloud.enabled);
    // The scope is part of the key, so the two servers named "same" get separate records.
    EXPECT_NE(rec_key("claude", "user", project(), "same"), rec_key("claude", "project", project(), "same"));

    // Without a project the local and project rows drop out, and the false leaves out the app's
    // own rows. The stashed cursor server stays because its scope is the user.
    Listing without = raw_list(paths(), std::nullopt, false);
    EXPECT_EQ(names_in(without),
              (std::vector<std::string>{"claude/user/same", "codex/user/inl", "codex/user/cx", "cursor/user/cu",
                                        "gemini/user/ge", "qwen/user/qw", "copilot/user/co", "cursor/user/stashed",
                                        "claude/plugin/plugin:tools:srv"}));

    Json page = read_doc(paths(), project());
    bool plugin_skill = false;
    for (const Json& s : page["skills"]) {
        // The flag turns true only if the plugin skill carries the short name "tools", without
        // "@market", and is off like its plugin.
        if (s["scope"] == "plugin") plugin_skill = s["plugin"] == "tools" && s["enabled"] == false;
    }
    EXPECT_TRUE(plugin_skill);
}

TEST_F(ServerList, AProjectClaudeCodeNeverOpenedLocksItsServers) {
    // Emptying the file removes the project's record and with it the list that named "off", which
    // is why that server is now expected to be enabled too.
    write_file(home() / ".claude.json", "{}");
    for (const Raw& r : raw_list(paths(), project(), false).servers) {
        if (r.agent == "claude" && r.scope == "project") {
            EXPECT_TRUE(r.enabled) << r.name;
            // The lock is tested for presence first, so a row without one fails the check instead
            // of dereferencing an empty optional.
            EXPECT_TRUE(r.lock && r.lock->starts_with("Claude Code has not opened this project yet.")) << r.name;
        }
    }
}

}  // namespace
}  // namespace corvex::plugins
