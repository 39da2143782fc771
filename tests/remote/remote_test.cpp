#include "remote/remote.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace corvex::remote {
namespace {

TEST(RemoteChecks, AliasesAndHostFolders) {
    const std::pair<std::string, bool> aliases[] = {
        {"build-1", true}, {"me@host.example_1", true}, {std::string(128, 'a'), true},
        {std::string(129, 'a'), false}, {"", false}, {"-x", false}, {"a b", false}, {"h\u00f6st", false},
        {".", false}, {"..", false}, {"...", true}, {"a..b", true},
    };
    for (const auto& [alias, ok] : aliases) EXPECT_EQ(alias_ok(alias), ok) << alias;

    const std::pair<std::string, bool> folders[] = {
        {"~/src", true}, {"~/src/app", true}, {"~/corvex-orchestrator/x", true}, {"~/cloud-orch", true}, {"~/cloud-orchestrator", false},
        {"~/srcx", false}, {"~/", false}, {"~//src", false}, {"src/app", false}, {"/home/u/src/app", true},
        {"/srv/app", false}, {"~/src/../etc", false}, {"~/src/./x", false}, {"/home/u/src/a\tb", false},
        {"~/src/" + std::string(1018, 'a'), true}, {"~/src/" + std::string(1019, 'a'), false},
    };
    for (const auto& [folder, ok] : folders) EXPECT_EQ(jail_ok(folder), ok) << folder.substr(0, 40);

    EXPECT_EQ(rexpr("~"), "\"$HOME\"");
    EXPECT_EQ(rexpr("~/"), "\"$HOME\"/''");
    EXPECT_EQ(rexpr("~/src/a b"), "\"$HOME\"/'src/a b'");
    EXPECT_EQ(rexpr("/srv/x"), "'/srv/x'");
    EXPECT_EQ(rexpr("~user/x"), "'~user/x'");
}

TEST(RemoteChecks, PinnedPathsAndRunRecords) {
    EXPECT_TRUE(pin_ok("/usr/bin/tmux"));
    EXPECT_TRUE(pin_ok("//tmp//x"));
    for (const std::string& bad : std::vector<std::string>{"", "tmux", "/a/../b", "/a/\x01", "/" + std::string(4095, 'a')})
        EXPECT_FALSE(pin_ok(bad)) << bad.substr(0, 20);

    auto run = HostRun::from_json(Json::parse(R"({"alias":"build-1","tmux_id":"$3","created":17,"pane":4242})"));
    ASSERT_TRUE(run);
    EXPECT_EQ(run->tmux_bin, "");
    EXPECT_TRUE(run->valid());
    EXPECT_EQ(run->to_json().dump(),
              R"({"alias":"build-1","tmux_id":"$3","created":17,"pane":4242,"tmux_bin":"","tmux_sock":""})");
    EXPECT_FALSE(HostRun::from_json(Json::parse(R"({"alias":"b","tmux_id":"$3","created":17})")));
    run->tmux_id = "5";
    EXPECT_FALSE(run->valid());
    run->tmux_id = "$5";
    run->pane = 1;
    EXPECT_FALSE(run->valid());
    run->tmux_bin = "/usr/bin/tmux";
    run->tmux_sock = "/tmp/it's";
    EXPECT_EQ(run->tmux(), "'/usr/bin/tmux' -S '/tmp/it'\\''s'");
}

TEST(RemoteChecks, EndScriptsRemoveOnlyFilesOfPlainIds) {
    EXPECT_EQ(end_script("s-1"),
              "tmux -L cloud kill-session -t =cloud-s-1 2>/dev/null; rm -f \"$HOME\"/'.local/share/cloud-remote'/"
              "settings-s-1.json \"$HOME\"/'.local/share/cloud-remote'/cloud-mcp-s-1-*.json "
              "\"$HOME\"/'.local/share/cloud-remote'/launch-s-1.sh; true\n");
    // A dot names no files; the tmux name drops it.
    EXPECT_EQ(end_script("a_b.c-1"), "tmux -L cloud kill-session -t =cloud-abc-1 2>/dev/null; true\n");
    const HostRun run{.alias = "b", .tmux_id = "$3", .created = 17, .pane = 42, .tmux_bin = "", .tmux_sock = ""};
    EXPECT_EQ(proved_end_script("tmux -L cloud", "x.y", run),
              "if [ \"$( { [ \"$(tmux -L cloud display-message -p -t '$3' '#{session_id} #{session_created} "
              "#{session_name}' 2>/dev/null)\" = '$3 17 cloud-xy' ] && tmux -L cloud list-panes -t '$3' -F "
              "'#{pane_pid}' 2>/dev/null | grep -qx 42 && echo @@same; } )\" = @@same ]; then tmux -L cloud "
              "kill-session -t '$3' 2>/dev/null; fi; tmux -L cloud has-session -t =cloud-xy 2>/dev/null || { true; }; "
              "true\n");
}

}  // namespace
}  // namespace corvex::remote
