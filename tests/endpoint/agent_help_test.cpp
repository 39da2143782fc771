/*
 * Pins what agents are told about the app: the wording of tool access, the full guide, the file it
 * is written to and the command that returns it. The access tests pass a hand-made catalogue and
 * authorize callback through a Sources value, so their expected lines depend on no real tool. One
 * test spells out the whole guide for an empty catalogue. The file and command tests mostly
 * compare with agent_help::current instead, so they check where the text goes and which folder it
 * names rather than its wording.
 */
#include "endpoint/agent_help.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/state_setup.hpp"
#include "command/call.hpp"
#include "command/registry.hpp"
#include "support/fixtures.hpp"
#include "support/recording_host.hpp"

namespace corvex {
namespace {
namespace fs = std::filesystem;
using agents::CallerKind;

// A catalogue with one tool for each interesting set of callers.
class AgentHelpTools : public test::TempHomeTest {
protected:
    void SetUp() override {
        // The base set-up runs only because it is called here, and it comes first so that the rest
        // builds on a prepared home.
        test::TempHomeTest::SetUp();
        sources = agent_help::Sources{
            .tools =
                [] {
                    Json t = Json::array();
                    // This order is also the order of the table rows and of the "Also" lists,
                    // which the tests compare as whole strings.
                    for (const char* n : {"open_all", "queen_and_lead", "three_kinds", "queen_only", "nobody_may",
                                          "worker_only"}) {
                        t.push_back(Json{{"name", n}, {"description", "d"}});
                    }
                    t.push_back(Json{{"name", 7}});  // no string name: left out
                    return t;
                },
            .authorize = [](CallerKind k, std::string_view tool) -> std::optional<std::string> {
                auto allow = [&](std::initializer_list<CallerKind> kinds) {
                    for (auto x : kinds) {
                        if (x == k) return true;
                    }
                    return false;
                };
                // Stays false for a name that no line below matches, so nobody_may is refused for
                // every kind without a line of its own.
                bool ok = false;
                if (tool == "open_all") ok = true;
                if (tool == "queen_and_lead") ok = allow({CallerKind::Queen, CallerKind::Lead});
                if (tool == "three_kinds") ok = allow({CallerKind::Queen, CallerKind::Worker, CallerKind::Lead});
                if (tool == "queen_only") ok = allow({CallerKind::Queen});
                if (tool == "worker_only") ok = allow({CallerKind::Worker});
                // An empty optional means allowed and a string is the reason for a refusal. The
                // reason itself appears in none of the expected texts.
                if (ok) return std::nullopt;
                return std::string("refused");
            },
        };
    }
    agent_help::Sources sources;
};

TEST_F(AgentHelpTools, AccessIsWordedFromTheCallerRights) {
    EXPECT_EQ(agent_help::access("open_all", sources.authorize), "every agent");
    // CallerKind::Queen is worded as Orchestrator. The kinds are named in a fixed order
    // (Orchestrator, workers, Lead), with "and" before the last.
    EXPECT_EQ(agent_help::access("queen_and_lead", sources.authorize), "Orchestrator and Lead");
    // Three allowed kinds are still named one by one: "every agent" is kept for a tool that is
    // also open to a caller who is none of the three.
    EXPECT_EQ(agent_help::access("three_kinds", sources.authorize), "Orchestrator, workers and Lead");
    EXPECT_EQ(agent_help::access("queen_only", sources.authorize), "Orchestrator only");
    EXPECT_EQ(agent_help::access("worker_only", sources.authorize), "workers only");
    EXPECT_EQ(agent_help::access("nobody_may", sources.authorize), "nobody");
}

TEST_F(AgentHelpTools, GuideListsEveryNamedToolAndWhoMayCallIt) {
    const std::string text = agent_help::current("/data", sources);
    // The catalogue has seven entries but the heading says 6, because the entry whose name is a
    // number is left out of the count as well as of the rows.
    EXPECT_NE(text.find("## Tools (6)\n\n| Tool | Who may call it |\n| --- | --- |\n"
                        "| `open_all` | every agent |\n"
                        "| `queen_and_lead` | Orchestrator and Lead |\n"
                        "| `three_kinds` | Orchestrator, workers and Lead |\n"
                        "| `queen_only` | Orchestrator only |\n"
                        "| `nobody_may` | nobody |\n"
                        "| `worker_only` | workers only |\n\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("- **Every agent**: `open_all`.\n"), std::string::npos);
    // Tools open to every agent appear in no "Also" list.
    EXPECT_NE(text.find("Settings › Lead token. Also: `queen_and_lead`, `three_kinds`. Never what"),
              std::string::npos)
        << text;
    // A tool may stand in both lists, as three_kinds does here and in the Lead line. queen_only
    // stands in neither, and nobody_may is in no list at all.
    EXPECT_NE(text.find("- **Workers**: sessions the app started with a role. Also, for themselves and the "
                        "helpers they started: `three_kinds`, `worker_only`.\n"),
              std::string::npos)
        << text;
}

TEST(AgentHelp, AlsoIsEmptyForNoNames) {
    // With no names there is not even a bare label. The leading space in the next case lets the
    // result be put straight after a full stop, so an empty result leaves no stray blank.
    EXPECT_EQ(agent_help::also("Also", {}), "");
    EXPECT_EQ(agent_help::also("Also", {"a", "b"}), " Also: `a`, `b`.");
}

TEST(AgentHelp, WholeGuideWithAnEmptyCatalogue) {
    // The path depends on where the running binary lies, so it is asked for and spliced into the
    // expected text.
    const std::string e = agent_help::exe();
    // The quotes keep a path with spaces together as one word in a shell. The line for other MCP
    // clients uses the bare path, since there it is a field and not a command line.
    const std::string q = "\"" + e + "\"";
    const std::string expected =
        "# Corvex 0.5.2: help for agents\n"
        "\n"
        "This guide is made by the installed app, version 0.5.2, from its own code: every command, file, tool "
        "and setting below exists in exactly this version. After an update, read it again with `" + q +
        " agent-help`.\n"
        "\n"
        "## Connect\n"
        "\n"
        "The app is an MCP server for agents. Its binary bridges stdio to the running app, so the app must be "
        "open.\n"
        "\n"
        "- Claude Code: `claude mcp add corvex -- " + q + " mcp`\n"
        "- Any other MCP client: command `" + e + "`, argument `mcp`, over stdio.\n"
        "\n"
        "Without a Lead token the app knows you as an outside agent: you may call the tools open to every "
        "agent. The app checks every call; a refused call is logged with your process.\n"
        "\n"
        "## Commands\n"
        "\n"
        "`<binary>` is `" + q + "`.\n"
        "\n"
        "| Command | What it does |\n"
        "| --- | --- |\n"
        "| `<binary> mcp` | The stdio MCP server; it forwards to the running app. |\n"
        "| `<binary> agent-help` | Prints this guide. |\n"
        "| `<binary> tools` | Lists the tools, one per line: its name and who may call it. `--json` prints the "
        "full list with each tool's parameters. |\n"
        "| `<binary> call <tool> [<arguments> \\| -]` | Calls one tool without MCP, as an outside agent, through "
        "the same running app. The arguments are one JSON object; `-` reads them from stdin. Prints the tool's "
        "text; a refusal or a failed tool goes to stderr with exit code 1. |\n"
        "| `<binary> keeper`, `<binary> engine` | The app runs these itself. Do not start them. |\n"
        "\n"
        "## Tools (0)\n"
        "\n"
        "| Tool | Who may call it |\n"
        "| --- | --- |\n"
        "\n"
        "What each tool does and its parameters come with `tools/list`.\n"
        "\n"
        "## Who may call what\n"
        "\n"
        "- **Every agent**: no tool.\n"
        "- **Lead**: an agent whose MCP config sets `CORVEX_CLOUD_LEAD` to the Lead token the person created in "
        "Settings › Lead token. Never what the person decides in the app: approvals, plan scope, "
        "budget, task decisions, merges, verify.\n"
        "- **Workers**: sessions the app started with a role.\n"
        "- **Orchestrator**: every tool.\n"
        "\n"
        "## Files\n"
        "\n"
        "In `/data/com.corvex.workspace`:\n"
        "\n"
        "| File | What it is |\n"
        "| --- | --- |\n"
        "| `agent-endpoint.json` | Where the running app listens for agents (port and path): its path carries "
        "the token; never print, copy or send it. Rewritten at every start, readable only by you. The `mcp` "
        "bridge reads it; you never need to. |\n"
        "| `agent-token` | The agent endpoint's token. Never print, copy or send it. |\n"
        "| `lead-token.json` | Only a hash of the Lead token; the token itself is never stored. |\n"
        "| `agent-help.md` | This guide, written at every start. |\n"
        "\n"
        "## Settings\n"
        "\n"
        "| Where | What it changes for an agent |\n"
        "| --- | --- |\n"
        "| Settings › Lead token | Only the person creates, replaces or revokes it; it is shown once. A "
        "revoked token opens nothing from its next request on. |\n"
        "| `CORVEX_CLOUD_LEAD` | The environment variable the `mcp` bridge reads the Lead token from. Unset: you "
        "call as an outside agent. |\n"
        "| Settings › Help & privacy › Help for agents | Shows this guide and copies it. |\n";
    // Only the tools are given. An empty array leaves no name to ask access for, so "Every agent"
    // reads "no tool" and the Lead and Workers lines lose their "Also" part.
    EXPECT_EQ(agent_help::current("/data/com.corvex.workspace", {.tools = [] { return Json::array(); }}), expected);
}

class AgentHelpFile : public test::TempHomeTest {};

TEST_F(AgentHelpFile, WriteReplacesTheGuideWholeAndLeavesNoTemporary) {
    fs::create_directories(app_data());
    test::write_file(app_data() / "agent-help.md", "old guide");
    auto path = agent_help::write(app_data());
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(*path, app_data() / "agent-help.md");
    EXPECT_EQ(test::read_file(*path), agent_help::current(app_data()));
    // One entry means the guide alone; a temporary file left behind by the write would make it
    // two.
    EXPECT_EQ(std::distance(fs::directory_iterator(app_data()), fs::directory_iterator()), 1);

    // A missing folder is an error: write does not create it, which is why the test makes
    // app_data() itself beforehand.
    EXPECT_FALSE(agent_help::write(root() / "no-such-folder"));
}

TEST_F(AgentHelpFile, CommandAnswersTheTextAndThePathOnlyWhileTheFileExists) {
    fs::create_directories(app_data());
    // Nothing has been written yet, so the text is built on request and does not come from the
    // file. Only the path depends on the file.
    Json d = agent_help::describe(app_data());
    EXPECT_EQ(d["version"], "0.5.2");
    EXPECT_EQ(d["text"], agent_help::current(app_data()));
    EXPECT_TRUE(d["path"].is_null());
    EXPECT_EQ(d["command"], "\"" + agent_help::exe() + "\" agent-help");
    std::vector<std::string> keys;
    for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    // The order of the keys matters: a JSON object that sorts its keys would give command, path,
    // text, version.
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "text", "path", "command"}));

    ASSERT_TRUE(agent_help::write(app_data()));
    EXPECT_EQ(agent_help::describe(app_data())["path"], (app_data() / "agent-help.md").string());
    fs::remove(app_data() / "agent-help.md");
    fs::create_directory(app_data() / "agent-help.md");  // not a regular file
    EXPECT_TRUE(agent_help::describe(app_data())["path"].is_null());
}

TEST_F(AgentHelpFile, CommandUsesTheShellsDataFolder) {
    command::Registry registry;
    agent_help::register_commands(registry);
    // The commands must be registered before this, as the result of find is dereferenced at once.
    const auto& handler = *registry.find("agent_help");
    test::RecordingHost host;
    host.set_data_dir(root() / "resolved");
    // The state argument is null, so the folder can only come from the host.
    command::Call with_host("agent_help", Json::object(), nullptr, &host);
    auto r = handler(with_host);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_NE((*r)["text"].get<std::string>().find("In `" + (root() / "resolved").string() + "`:"), std::string::npos);

    // With the host's folder cleared but the host still passed, the handler has to turn to the app
    // state for the folder.
    host.set_data_dir(std::nullopt);
    command::Call from_state("agent_help", Json::object(), app::make_app_state({.data_dir = app_data()}), &host);
    r = handler(from_state);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["text"], agent_help::current(app_data()));

    command::Call neither("agent_help", Json::object(), nullptr, &host);
    EXPECT_FALSE(handler(neither)) << "no folder known: the call fails rather than guess";
}

}  // namespace
}  // namespace corvex
