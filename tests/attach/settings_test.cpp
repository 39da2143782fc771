/*
 * Checks the hook settings that write_settings produces, the plugin map of disabled_plugins and
 * the lookup of the configuration folder. write_settings puts the port and token into a curl
 * configuration beside the JSON, and the hook command in the JSON names that file, so neither
 * works without the other. One test goes the whole way: it starts a receiver, writes its port and
 * token, runs the Stop command through a shell and curl, and waits for the event on the host.
 */
#include "attach/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/wiring.hpp"
#include "attach/claude_config.hpp"
#include "hooks/receiver.hpp"
#include "orchestrator/endpoint.hpp"
#include "platform/off_main.hpp"
#include "support/event_host.hpp"
#include "support/fixtures.hpp"

namespace corvex::hooks {
namespace {

namespace fs = std::filesystem;

class HookSettings : public test::TempHomeTest {
protected:
    fs::path claude_dir() const { return home() / ".claude"; }
    fs::path data() const { return root() / "data"; }
};

TEST_F(HookSettings, TheWrittenFileByteForByte) {
    const fs::path target = data() / "claude-hooks.json";
    ASSERT_TRUE(write_settings(target, 47731, "0123456789abcdef0123456789abcdef", false));
    const std::string text = test::read_file(target);
    // Written as it stands in the file, where JSON escapes the quotes around the session header.
    // Once parsed they are plain double quotes, in which the shell expands the variable. The final
    // exit 0 hides a failing curl from the caller, and -m 2 ends curl before the hook's timeout of
    // 5.
    const std::string hook_cmd = "curl -s -m 2 -o /dev/null -X POST -H 'Content-Type: application/json' -H "
                                 "\\\"X-WS-Session: $CORVEX_WS_SESSION\\\" --data-binary @- -K '" +
                                 (data() / "hook.curl").string() + "' >/dev/null 2>&1; exit 0";
    // The start of the document and one event as they stand in the file.
    const std::string head = "{\n  \"hooks\": {\n    \"SessionStart\": [\n      {\n        \"hooks\": [\n          {\n"
                             "            \"type\": \"command\",\n            \"command\": \"" +
                             hook_cmd + "\",\n            \"timeout\": 5\n          }\n        ]\n      }\n    ],\n";
    EXPECT_TRUE(text.starts_with(head)) << text.substr(0, 600);
    EXPECT_TRUE(text.ends_with("  \"permissions\": {\n    \"defaultMode\": \"auto\",\n    \"deny\": [\n      "
                               "\"EnterPlanMode\"\n    ]\n  }\n}"));
    // ordered_json keeps the keys as the file has them; plain json would sort them, and the event
    // order below could not be checked.
    auto doc = nlohmann::ordered_json::parse(text);
    std::vector<std::string> events;
    for (const auto& [k, _] : doc["hooks"].items()) events.push_back(k);
    EXPECT_EQ(events, (std::vector<std::string>{"SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse",
                                                "PostToolUseFailure", "PermissionRequest", "PermissionDenied",
                                                "Notification", "Stop", "StopFailure", "SubagentStart",
                                                "SubagentStop", "SessionEnd"}));
    EXPECT_EQ(doc["hooks"]["PostToolUse"][0]["matcher"], "*");
    EXPECT_FALSE(doc["hooks"]["Stop"][0].contains("matcher"));
    const auto& overlap = doc["hooks"]["PreToolUse"][1];
    EXPECT_EQ(overlap["matcher"], "Edit|Write|MultiEdit|NotebookEdit|mcp__cor-vex__ctx_patch|mcp__cor-vex__ctx_edit|"
                                  "mcp__cor-vex__ctx_write");
    EXPECT_EQ(overlap["hooks"][0]["timeout"], 600);
    // curl gives up at 595 seconds, five before the hook's own timeout of 600.
    EXPECT_TRUE(overlap["hooks"][0]["command"].get<std::string>().starts_with("curl -s -m 595 -X POST"));
    // The token lives only in the private curl configurations.
    EXPECT_EQ(text.find("0123456789abcdef0123456789abcdef"), std::string::npos);
    EXPECT_EQ(test::read_file(data() / "hook.curl"),
              "url = \"http://127.0.0.1:47731/hook/0123456789abcdef0123456789abcdef\"\n");
    for (const char* f : {"hook.curl", "permit.curl", "overlap.curl", "claude-hooks.json"}) {
        struct stat st {};
        ASSERT_EQ(::stat((data() / f).c_str(), &st), 0);
        // The mask drops the file type bits and leaves the permissions: read and write for the
        // owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
}

// The settings live in the data folder, so their temporary takes the state
// files' one name, which the start-up sweep removes after a crash: with that
// name taken by folders the write fails, and the old file stays.
TEST_F(HookSettings, ItsTemporaryHasTheNameTheStartUpSweepKnows) {
    const fs::path target = data() / "claude-hooks.json";
    ASSERT_TRUE(write_settings(target, 5000, std::string(32, 'a'), false));
    const std::string before = test::read_file(target);
    // A folder at a temporary's path keeps a file from being opened there. The names hold this
    // process's id and the numbers 0 to 255, so the number the next write uses has to lie in that
    // range for the test to hold.
    for (int n = 0; n < 256; ++n)
        fs::create_directories(data() / (".claude-hooks.json.tmp-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(n)));
    EXPECT_FALSE(write_settings(target, 5001, std::string(32, 'b'), false));
    EXPECT_EQ(test::read_file(target), before);
}

TEST_F(HookSettings, TheOrchestratorsFileDiffersOnlyInTheSecondPreToolUseGroup) {
    ASSERT_TRUE(write_settings(data() / "claude-hooks.json", 5000, std::string(32, 'a'), false));
    ASSERT_TRUE(write_settings(data() / "queen-hooks.json", 5000, std::string(32, 'a'), true));
    auto worker = nlohmann::ordered_json::parse(test::read_file(data() / "claude-hooks.json"));
    auto queen = nlohmann::ordered_json::parse(test::read_file(data() / "queen-hooks.json"));
    EXPECT_EQ(queen["hooks"]["PreToolUse"][1]["matcher"], "mcp__cloud__.*");
    EXPECT_EQ(queen["hooks"]["PreToolUse"][1]["hooks"][0]["timeout"], 8);
    // With this one group copied over, equality of the whole documents shows that nothing else
    // differs.
    queen["hooks"]["PreToolUse"][1] = worker["hooks"]["PreToolUse"][1];
    EXPECT_EQ(queen, worker);
}

TEST_F(HookSettings, TheHookCommandsPostThroughRealCurlFromAFolderWithASpaceAndAQuote) {
    // The hook command runs below this process, which stands as session q1's root.
    Links links = app::hook_links();
    Links routes = queen::routes([](const std::string& s) -> std::optional<caller::Pid> {
        if (s == "q1") return static_cast<caller::Pid>(::getpid());
        return std::nullopt;
    });
    links.queen_serve = std::move(routes.queen_serve);
    links.queen_permit = std::move(routes.queen_permit);
    links.hook_origin = std::move(routes.hook_origin);
    test::EventHost host;
    // The settings take port and token from this result. host is declared earlier and so is
    // destroyed later, which matters because events reach it through this pointer after start()
    // returns.
    auto started = start(&host, std::string(32, 'b'), std::move(links), 0);
    ASSERT_TRUE(started);
    // The command puts the path in single quotes, so the quote in this name would end the shell
    // word early if it were not escaped. The folder does not exist yet; write_settings creates it.
    const fs::path folder = root() / "da'ta dir";
    ASSERT_TRUE(write_settings(folder / "claude-hooks.json", started->port, started->hook_token, false));
    auto doc = nlohmann::json::parse(test::read_file(folder / "claude-hooks.json"));
    const std::string cmd = doc["hooks"]["Stop"][0]["hooks"][0]["command"];
    test::ScopedEnv session("CORVEX_WS_SESSION", std::string("q1"));
    process::Command c("/bin/sh", {"-c", cmd});
    off_main::Options o;
    o.input = R"({"hook_event_name":"Stop"})";
    auto ran = off_main::output_within(std::move(c), std::chrono::seconds(20), o);
    ASSERT_TRUE(ran);
    // Success alone proves little, as the command ends in exit 0 even when curl fails; the event
    // awaited next is the proof.
    EXPECT_TRUE(ran->status.success());
    ASSERT_TRUE(host.wait_until([](const std::vector<test::Event>& all) { return !all.empty(); }));
    // The body sent holds no session, so q1 came from the header that the shell filled from the
    // environment.
    EXPECT_EQ(host.events()[0].payload["ws_session"], "q1");
}

TEST_F(HookSettings, LanguageServerPluginsByTable) {
    const fs::path plugins = claude_dir() / "plugins";
    test::write_file(claude_dir() / "settings.json",
                     R"({"enabledPlugins": {"foo-lsp-tools@some-market": true, "off@m": false, "plain": true,
                        "market-lsp@mk": 1, "typescript-lsp@claude-plugins-official": true, "dirfile@m": true}})");
    const fs::path with_file = root() / "inst" / "withfile";
    const fs::path with_manifest = root() / "inst" / "manifest";
    const fs::path with_dir = root() / "inst" / "dirfile";
    test::write_file(with_file / ".lsp.json", "{}");
    test::write_file(with_manifest / ".claude-plugin" / "plugin.json", R"({"lspServers": null})");
    fs::create_directories(with_dir / ".lsp.json");
    nlohmann::json installed = {{"plugins",
                                 {{"off@m", {{{"installPath", with_file.string()}}}},
                                  {"manifest@m", {{{"installPath", with_manifest.string()}}}},
                                  {"dirfile@m", {{{"installPath", with_dir.string()}}}},
                                  {"nothing@m", {{{"installPath", (root() / "none").string()}}}}}}};
    test::write_file(plugins / "installed_plugins.json", installed.dump());
    test::write_file(plugins / "marketplaces" / "mk" / ".claude-plugin" / "marketplace.json",
                     R"({"plugins": [{"name": "market", "lspServers": {}}]})");
    const Json map = disabled_plugins(claude_dir());
    std::vector<std::string> ids;
    for (const auto& [k, v] : map.items()) {
        ids.push_back(k);
        EXPECT_EQ(v, false);
    }
    // The four fixed ids come first, then those from the settings, then the installed ones;
    // typescript-lsp stands in the settings too but appears once. off@m is listed though switched
    // off, because its folder has an .lsp.json file; dirfile@m has a folder of that name and is
    // not. For manifest@m the lspServers key is enough, even with null.
    EXPECT_EQ(ids, (std::vector<std::string>{"rust-analyzer-lsp@claude-plugins-official",
                                             "typescript-lsp@claude-plugins-official",
                                             "gopls-lsp@claude-plugins-official", "pyright-lsp@claude-plugins-official",
                                             "foo-lsp-tools@some-market", "market-lsp@mk", "manifest@m", "off@m"}));
}

TEST_F(HookSettings, NoClaudeFolderGivesTheFourFixedPlugins) {
    EXPECT_EQ(disabled_plugins(claude_dir()).size(), 4u);
}

TEST_F(HookSettings, TheConfigurationFolderIsAbsoluteOnly) {
    {
        // A relative value is ignored and the home folder is used. The block ends this override
        // before the next one sets the same variable.
        test::ScopedEnv env("CLAUDE_CONFIG_DIR", std::string("relative/dir"));
        EXPECT_EQ(claude_config_dir(), home() / ".claude");
        EXPECT_EQ(attach::claude_json_path(), home() / ".claude.json");
    }
    test::ScopedEnv env("CLAUDE_CONFIG_DIR", (root() / "cfg").string());
    EXPECT_EQ(claude_config_dir(), root() / "cfg");
    // With the variable set, the JSON file lies inside the folder; by default it lies beside
    // .claude.
    EXPECT_EQ(attach::claude_json_path(), root() / "cfg" / ".claude.json");
}

}  // namespace
}  // namespace corvex::hooks
