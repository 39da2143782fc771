/*
 * Runs the plugin commands through the real dispatcher, from JSON arguments to the configuration
 * files they change in a temporary home. Servers are added, listed, switched off and on, and
 * removed. A removal is first only noted in pending.json and carried out later by a settle call,
 * so it can be undone until then; the tests move that deadline with a clock of their own. Files
 * are compared byte by byte, and call() checks each reply it receives for a secret that leaked.
 */
#include "plugins/commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/command_modules.hpp"
#include "app/state_setup.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "plugins/removal.hpp"
#include "plugins_fixture.hpp"
#include "support/fake_corvex.hpp"
#include "support/recording_host.hpp"

namespace corvex::plugins {
namespace {

using namespace std::chrono_literals;
using test::read_file;
using test::write_file;

// Put wherever a user might store a secret; call() then searches replies and rejections for it.
constexpr std::string_view kMarker = "sk-MARKERsecret0123456789";

// Sets up an environment in which commands can run: a fake login shell, a fake companion program,
// a dispatcher with the registered commands and a settable clock. Tests go through ok() when a
// command must succeed and rejected() when it must fail, and both pass through call(), so the
// search for leaked secrets comes with either.
class PluginCommands : public testing_support::PluginsTest {
protected:
    void SetUp() override {
        // The base has to run first, since the folders used below come from it.
        PluginsTest::SetUp();
        // The login shell's PATH leads to the fake companion, so the app's
        // own "cor-vex" server is listed.
        m_shell = std::make_unique<test::ScopedEnv>(
            "SHELL", fake_program("login-shell", "#!/bin/sh\nprintf '__CLOUD_PATH__%s\\n' '" + bin().string() + "'\n")
                         .string());
        // Placed in bin(), the folder that the shell script above prints as its PATH.
        m_corvex = std::make_unique<test::FakeCorvex>(bin(), root());
        auto registry = std::make_shared<command::Registry>();
        app::register_all_commands(*registry);
        dispatcher = std::make_unique<command::Dispatcher>(registry, &host);
        dispatcher->manage(app::make_app_state({.data_dir = app_data()}));
        // The clock reads clock_ms at each call, so a test moves time by adding to that field. The
        // lambda holds this, so TearDown has to unset it before the fixture is gone.
        testing::set_clock([this] { return clock_ms; });
    }
    void TearDown() override {
        testing::set_clock({});
        // Undone in reverse order: the dispatcher goes while the fake program and the SHELL
        // override still exist.
        dispatcher.reset();
        m_corvex.reset();
        m_shell.reset();
        PluginsTest::TearDown();
    }
    test::Answer call(const std::string& name, const Json& args) {
        // The arguments are sent as JSON text, and 30 seconds bounds the wait for an answer.
        auto a = test::invoke(*dispatcher, name, test::json_payload(args.dump()), 30s);
        // No answer and no rejection ever carries a secret.
        if (a.value) {
            EXPECT_EQ(a.value->dump().find(kMarker), std::string::npos) << name;
        }
        EXPECT_EQ(a.rejection.find(kMarker), std::string::npos) << name;
        return a;
    }
    Json ok(const std::string& name, const Json& args) {
        auto a = call(name, args);
        EXPECT_TRUE(a.value) << name << ": " << a.rejection;
        // A failed command is recorded above and gives a null value, so the test can go on to its
        // next expectation.
        return a.value ? *a.value : Json();
    }
    std::string rejected(const std::string& name, const Json& args) {
        auto a = call(name, args);
        EXPECT_FALSE(a.value) << name;
        return a.rejection;
    }
    Json servers(const Json& args = Json::object()) { return ok("plugins_read", args)["servers"]; }
    // Returns a pointer into list, or null when no entry matches. The list has to outlive the
    // pointer: keep it in a variable, or use the result within the same expression.
    const Json* server(const Json& list, std::string_view agent, std::string_view name) {
        for (const Json& s : list) {
            if (s["agent"] == agent && s["name"] == name) return &s;
        }
        return nullptr;
    }
    Json target(const char* agent, const char* scope, const char* name, bool with_project = false) {
        Json t{{"agent", agent}, {"scope", scope}, {"name", name}};
        if (with_project) t["cwd"] = project().string();
        return t;
    }

    // Milliseconds. The start value is arbitrary; only the distance to a removal's due time
    // matters.
    std::uint64_t clock_ms = 1'000'000;
    // The dispatcher keeps a pointer to host, so host is declared before it and destroyed after
    // it.
    test::RecordingHost host;
    std::unique_ptr<command::Dispatcher> dispatcher;

private:
    std::unique_ptr<test::ScopedEnv> m_shell;
    std::unique_ptr<test::FakeCorvex> m_corvex;
};

TEST_F(PluginCommands, AddReadOffOnRemoveUndoSettle) {
    // The blanks around the name, and around the command below, are trimmed before anything is
    // written.
    Json add = target("claude", "user", "  srv ");
    add["spec"] = Json{{"transport", "stdio"},
                       {"command", " node "},
                       {"args", Json::array({"--api-key", kMarker, 3})},
                       {"env", Json::array({Json::array({"API_KEY", kMarker}), Json::array({"ONLY"}),
                                            Json::array({"FROM", "${HOME}"})})}};
    EXPECT_TRUE(ok("plugins_mcp_add", add).is_null());
    const fs::path cj = home() / ".claude.json";
    // What could not be used is left out without an error: the number 3 among the arguments and
    // the pair ONLY, which has no value.
    const std::string written = "{\n  \"mcpServers\": {\n    \"srv\": {\n      \"type\": \"stdio\",\n      \"command\": "
                                "\"node\",\n      \"args\": [\n        \"--api-key\",\n        \"" + std::string(kMarker) +
                                "\"\n      ],\n      \"env\": {\n        \"API_KEY\": \"" + std::string(kMarker) +
                                "\",\n        \"FROM\": \"${HOME}\"\n      }\n    }\n  }\n}\n";
    EXPECT_EQ(read_file(cj), written);
    // The file was created by this command and holds a secret, so only its owner may read it.
    EXPECT_EQ(test::mode_of(cj), 0600u);

    Json list = servers();
    const Json* s = server(list, "claude", "srv");
    ASSERT_TRUE(s);
    // The file keeps the real argument, the listing shows six dots in its place.
    EXPECT_EQ((*s)["args"], Json::array({"--api-key", "\u2022\u2022\u2022\u2022\u2022\u2022"}));
    // FROM is at index 1 because ONLY was dropped. Its value is a reference and not a secret, so
    // it is shown and marked as such.
    EXPECT_EQ((*s)["env"][1], (Json{{"name", "FROM"}, {"value", "${HOME}"}, {"reference", true}}));
    EXPECT_EQ((*s)["file"], "~/.claude.json");
    EXPECT_EQ((*s)["enabled"], true);
    EXPECT_TRUE(server(list, "app", "cor-vex"));
    const Json* cloud = server(list, "app", "cloud");
    ASSERT_TRUE(cloud);
    EXPECT_EQ((*cloud)["scope"], "roles");

    Json off = target("claude", "user", "srv");
    off["on"] = false;
    ok("plugins_mcp_set_enabled", off);
    // Turning off takes the entry out of the agent's file and parks it in disabled.json. The
    // emptied mcpServers object stays.
    EXPECT_EQ(read_file(cj), "{\n  \"mcpServers\": {}\n}\n");
    Json stash = read_json(state() / "disabled.json");
    ASSERT_EQ(stash.size(), 1u);
    // The parked copy must hold the real value, or turning the server on again could not restore
    // it; hence the 0600 mode checked below.
    EXPECT_EQ(stash[0]["entry"]["env"]["API_KEY"], kMarker);
    EXPECT_EQ(stash[0]["cwd"], "");
    EXPECT_EQ(test::mode_of(state() / "disabled.json"), 0600u);
    EXPECT_EQ((*server(servers(), "claude", "srv"))["enabled"], false);
    ok("plugins_mcp_set_enabled", off);  // twice: nothing changes
    EXPECT_EQ(read_json(state() / "disabled.json").size(), 1u);
    EXPECT_EQ(rejected("plugins_mcp_add", add),
              "name: A turned-off server is named srv. Turn it on or remove it first.");
    off["on"] = true;
    ok("plugins_mcp_set_enabled", off);
    // The round trip gives back the same bytes as the first write.
    EXPECT_EQ(read_file(cj), written);
    // Unlike a second off, a second on is refused, since no parked entry is left to put back.
    EXPECT_EQ(rejected("plugins_mcp_set_enabled", off), "srv is not turned off.");

    Json due = ok("plugins_mcp_remove", target("claude", "user", "srv"));
    // 1,000,000 + 5000: the removal may be undone until the clock reads 1,005,000.
    EXPECT_EQ(due, (Json{{"due", clock_ms + 5000}}));
    // Hidden from the listing right away, although the file still holds the entry.
    EXPECT_FALSE(server(servers(), "claude", "srv"));
    EXPECT_EQ(ok("plugins_mcp_undo", target("claude", "user", "srv")), true);
    EXPECT_TRUE(server(servers(), "claude", "srv"));
    ok("plugins_mcp_remove", target("claude", "user", "srv"));
    // One millisecond short of the due time, so settling leaves the file as it was.
    clock_ms += 4999;
    EXPECT_EQ(ok("plugins_mcp_settle", Json::object()), Json::array());
    EXPECT_EQ(read_file(cj), written);
    // The clock now equals the due time, which is enough. Settle returns an empty array in both
    // cases, so only the file shows that the removal was carried out.
    clock_ms += 1;
    EXPECT_EQ(ok("plugins_mcp_settle", Json::object()), Json::array());
    EXPECT_EQ(read_file(cj), "{\n  \"mcpServers\": {}\n}\n");
    EXPECT_EQ(read_file(state() / "pending.json"), "[]");
    // After settling there is no pending removal to take back, which is a plain false and not a
    // rejection.
    EXPECT_EQ(ok("plugins_mcp_undo", target("claude", "user", "srv")), false);
    EXPECT_EQ(rejected("plugins_mcp_remove", target("claude", "user", "srv")), "srv is not configured any more.");
    EXPECT_EQ(rejected("plugins_mcp_remove", target("app", "app", "cor-vex")), "app keeps no app servers the app can change.");
}

TEST_F(PluginCommands, CodexKeepsEveryOtherByte) {
    const fs::path toml = home() / ".codex" / "config.toml";
    // CR LF line ends and comments, which a parse followed by a fresh write would easily lose.
    const std::string before = "# my settings\r\nmodel = \"o3\"  # keep\r\n\r\n[mcp_servers.old]\r\ncommand = \"x\"\r\n";
    write_file(toml, before);
    ::chmod(toml.c_str(), 0640);
    Json add = target("codex", "user", "web");
    add["spec"] = Json{{"transport", "http"},
                       {"url", "https://mcp.example/x"},
                       {"headers", Json::array({Json::array({"Authorization", std::string("Bearer ") + std::string(kMarker)})})}};
    ok("plugins_mcp_add", add);
    // The new table goes to the end after an empty line, with plain LF ends; the text in front of
    // it is untouched.
    const std::string added = before + "\n[mcp_servers.web]\nurl = \"https://mcp.example/x\"\nhttp_headers = { "
                              "Authorization = \"Bearer " + std::string(kMarker) + "\" }\n";
    EXPECT_EQ(read_file(toml), added);
    // A file that already exists keeps its own mode and is not tightened to 0600.
    EXPECT_EQ(test::mode_of(toml), 0640u);
    Json off = target("codex", "user", "old");
    off["on"] = false;
    ok("plugins_mcp_set_enabled", off);
    // For this agent, off is a line in the server's own table, placed right under its header.
    // Nothing is moved out of the file, and turning the server on again removes just that line.
    EXPECT_EQ(read_file(toml), "# my settings\r\nmodel = \"o3\"  # keep\r\n\r\n[mcp_servers.old]\r\nenabled = false\n"
                               "command = \"x\"\r\n\n[mcp_servers.web]\nurl = \"https://mcp.example/x\"\nhttp_headers = { "
                               "Authorization = \"Bearer " + std::string(kMarker) + "\" }\n");
    EXPECT_EQ((*server(servers(), "codex", "old"))["enabled"], false);
    off["on"] = true;
    ok("plugins_mcp_set_enabled", off);
    EXPECT_EQ(read_file(toml), added);
    // Reuses the accepted request with another transport and a new name, so the transport is what
    // gets refused and not a duplicate name.
    add["spec"]["transport"] = "sse";
    add["name"] = "other";
    EXPECT_EQ(rejected("plugins_mcp_add", add), "transport: Codex talks to stdio and HTTP servers only.");
    ok("plugins_mcp_remove", target("codex", "user", "web"));
    clock_ms += 5000;
    ok("plugins_mcp_settle", Json::object());
    // The table goes together with the empty line that was added in front of it, so the original
    // bytes return.
    EXPECT_EQ(read_file(toml), before);
}

TEST_F(PluginCommands, ClaudeProjectServersAreSwitchedPerPerson) {
    // Four-space indent and no final line break: any rewrite of this shared file would show in the
    // comparison below.
    const std::string mcp = "{\n    \"mcpServers\": {\n        \"team\": {\"command\": \"x\"}\n    }\n}";
    write_file(project() / ".mcp.json", mcp);
    Json off = target("claude", "project", "team", true);
    off["on"] = false;
    // The personal switch is stored under the project's entry in ~/.claude.json. Without that file
    // there is no entry to write to, so the request is refused.
    EXPECT_EQ(rejected("plugins_mcp_set_enabled", off),
              "Claude Code has not opened this project yet. Open it in Claude Code once; then this switch turns the "
              "server off for you only.");
    const Json first = servers(Json{{"cwd", project().string()}});
    const Json* locked = server(first, "claude", "team");
    ASSERT_TRUE(locked);
    // While the switch can't be used the listing carries a text in lock; it is null again once the
    // project entry exists.
    EXPECT_TRUE((*locked)["lock"].is_string());
    // Tabs and the number 1.5 are there to show that the later change keeps the file's indent and
    // its other values.
    write_file(home() / ".claude.json",
               Json::parse(R"({"projects": {")" + project().string() + R"(": {"n": 1.5}}})").dump(1, '\t') + "\n");
    ok("plugins_mcp_set_enabled", off);
    EXPECT_EQ(read_file(project() / ".mcp.json"), mcp);
    // Only the list of disabled servers is new; off for one person touches neither the shared file
    // nor the other settings.
    EXPECT_EQ(read_file(home() / ".claude.json"), "{\n\t\"projects\": {\n\t\t\"" + project().string() +
                                                      "\": {\n\t\t\t\"n\": 1.5,\n\t\t\t\"disabledMcpjsonServers\": "
                                                      "[\n\t\t\t\t\"team\"\n\t\t\t]\n\t\t}\n\t}\n}\n");
    const Json second = servers(Json{{"cwd", project().string()}});
    const Json* shown = server(second, "claude", "team");
    EXPECT_EQ((*shown)["enabled"], false);
    EXPECT_TRUE((*shown)["lock"].is_null());
    Json g = target("gemini", "project", "x", true);
    g["on"] = false;
    // Only a part of the message is compared, so the rest of its wording may change.
    EXPECT_NE(rejected("plugins_mcp_set_enabled", g).find("Gemini has no switch for one person"), std::string::npos);
}

TEST_F(PluginCommands, EveryFieldOfAnAdditionIsChecked) {
    struct Case {
        std::string name;
        Json definition;
        std::string agent;
        std::string rejection;  // empty: accepted
    };
    auto stdio = [](Json args) { return Json{{"transport", "stdio"}, {"command", "x"}, {"args", std::move(args)}}; };
    // 65 arguments, one more than allowed; erasing one gives the longest accepted list.
    Json many = Json::array();
    for (int i = 0; i < 65; ++i) many.push_back("a");
    Json sixty_four = many;
    sixty_four.erase(0);
    const std::string name_rule = "name: Letters, digits, _ - and . only, up to 64.";
    const std::string args_rule = "args: One argument per line, each on its own line.";
    // The rows run in order against the same home, and the last one depends on it: its name is
    // taken because the first a64 row was accepted. Limits are tested on both sides, 64 and 65
    // characters for a name, 4096 and 4097 for an argument. A tab may stand in an argument or
    // header value, a line break may not.
    const Case cases[] = {
        {std::string(64, 'n'), stdio(Json::array()), "cursor", ""},
        {std::string(65, 'n'), stdio(Json::array()), "cursor", name_rule},
        {"a b", stdio(Json::array()), "cursor", name_rule},
        {"\xC3\xA9", stdio(Json::array()), "cursor", name_rule},
        {"a/b", stdio(Json::array()), "cursor", name_rule},
        {"t1", Json{{"transport", "STDIO"}, {"command", "x"}}, "cursor", "transport: Pick how the agent talks to the server."},
        {"t2", Json{{"command", "x"}}, "cursor", "transport: Pick how the agent talks to the server."},
        {"t3", Json{{"transport", "stdio"}, {"command", " "}}, "cursor", "command: Say which program starts the server."},
        {"t4", Json{{"transport", "stdio"}, {"command", "a\x7f"}}, "cursor", "command: The program is not a path or a name."},
        {"a64", stdio(sixty_four), "cursor", ""},
        {"a65", stdio(many), "cursor", args_rule},
        {"a4096", stdio(Json::array({std::string(4096, 'a'), "tab\there"})), "cursor", ""},
        {"a4097", stdio(Json::array({std::string(4097, 'a')})), "cursor", args_rule},
        {"lf", stdio(Json::array({"a\nb"})), "cursor", args_rule},
        {"u1", Json{{"transport", "http"}, {"url", "ftp://x"}}, "cursor", "url: An address that starts with https:// or http://."},
        {"e1", Json{{"transport", "http"}, {"url", "https://x"}, {"env", Json::array({Json::array({"1A", "v"})})}}, "cursor",
         "env: 1A is not a variable name (letters, digits and _)."},
        {"e2", Json{{"transport", "http"}, {"url", "https://x"}, {"env", Json::array({Json::array({"_A", "v"}), Json::array({3, "v"})})}},
         "cursor", ""},
        {"e3", Json{{"transport", "http"}, {"url", "https://x"}, {"env", Json::array({Json::array({"A", std::string("x\n") + std::string(kMarker)})})}},
         "cursor", "env: The value of A has a line break."},
        {"h1", Json{{"transport", "http"}, {"url", "https://x"}, {"headers", Json::array({Json::array({"X-a_b", "v\tw"})})}}, "cursor", ""},
        {"h2", Json{{"transport", "http"}, {"url", "https://x"}, {"headers", Json::array({Json::array({"x.y", "v"})})}}, "cursor",
         "headers: x.y is not a header name."},
        {"h3", Json{{"transport", "http"}, {"url", "https://x"}, {"headers", Json::array({Json::array({"X", "a\r"})})}}, "cursor",
         "headers: The value of X has a line break."},
        {"s1", Json{{"transport", "sse"}, {"url", "https://x"}}, "codex", "transport: Codex talks to stdio and HTTP servers only."},
        {"a64", stdio(Json::array()), "cursor", "name: ~/.cursor/mcp.json already has a server named a64."},
    };
    for (const Case& c : cases) {
        Json args = target(c.agent.c_str(), "user", c.name.c_str());
        args["spec"] = c.definition;
        // Uses call() directly because a row may expect either outcome.
        auto a = call("plugins_mcp_add", args);
        if (c.rejection.empty()) {
            EXPECT_TRUE(a.value) << c.name << ": " << a.rejection;
        } else {
            EXPECT_EQ(a.rejection, c.rejection) << c.name;
        }
    }
    Json cursor = read_json(home() / ".cursor" / "mcp.json");
    // Environment pairs are checked for an http server too, as row e1 shows, but they are not
    // written: only the URL is stored. The pair whose name is the number 3 was skipped without an
    // error.
    EXPECT_EQ(cursor["mcpServers"]["e2"], (Json{{"url", "https://x"}}));
    // A project-scope addition is accepted only for a folder that is already known as a project,
    // so a request can't write into just any folder.
    EXPECT_EQ(rejected("plugins_mcp_add", Json{{"agent", "claude"}, {"scope", "project"}, {"name", "p"},
                                               {"cwd", (root() / "stranger").string()}, {"spec", stdio(Json::array())}}),
              tilde(root() / "stranger") + " is not one of your projects; add it as a project first.");
}

TEST_F(PluginCommands, ProblemsNameTheFileNotItsSecrets) {
    // The marker stands without quotes, so the JSON breaks right at the secret; a message that
    // quoted the text found there would show it.
    write_file(home() / ".claude.json", "{\"mcpServers\": {\"x\": {\"env\": {\"K\": " + std::string(kMarker) + "}}}}");
    write_file(home() / ".codex" / "config.toml", "[mcp_servers.a]\nurl = \n");
    write_file(home() / ".cursor" / "mcp.json", "\xff{}");
    // A file of blanks only counts as empty and not as damaged, which is why four files give three
    // problems.
    write_file(home() / ".gemini" / "settings.json", "   \n");
    Json doc = ok("plugins_read", Json::object());
    ASSERT_EQ(doc["problems"].size(), 3u);
    EXPECT_EQ(doc["problems"][0]["file"], "~/.claude.json");
    const std::string reason = doc["problems"][0]["reason"];
    // Only the start is compared, as the column and what follows depend on the JSON parser.
    EXPECT_TRUE(reason.starts_with("~/.claude.json does not read as JSON (parse error at line 1, column")) << reason;
    EXPECT_EQ(doc["problems"][1]["reason"],
              "It does not read as TOML; its servers are not shown and the app does not change it.");
    // This reason carries the full path, where the JSON one is shortened with ~.
    EXPECT_EQ(doc["problems"][2]["reason"], (home() / ".cursor" / "mcp.json").string() +
                                                ": stream did not contain valid UTF-8");
    EXPECT_EQ(doc.size(), 4u);
    EXPECT_EQ(doc["agents"].size(), 6u);
    // A change to a file that does not read is refused and leaves it alone.
    Json add = target("codex", "user", "n");
    add["spec"] = Json{{"transport", "http"}, {"url", "https://x"}};
    EXPECT_EQ(rejected("plugins_mcp_add", add), "~/.codex/config.toml does not read as TOML; it was not changed.");
    // Refused before writing: the broken text is still there for the user to repair.
    EXPECT_EQ(read_file(home() / ".codex" / "config.toml"), "[mcp_servers.a]\nurl = \n");
}

TEST_F(PluginCommands, ARestartSettlesEveryPendingRemovalAndLogsWhatFailed) {
    write_file(home() / ".cursor" / "mcp.json", R"({"mcpServers": {"a": {"command": "x"}, "b": {"command": "y"}}})");
    // Both removals are pending with a due time 5000 ms ahead, and the clock is not moved in this
    // test.
    ok("plugins_mcp_remove", target("cursor", "user", "a"));
    ok("plugins_mcp_remove", target("cursor", "user", "b"));
    // "b" disappears before the removal is carried out: its failure is logged.
    write_file(home() / ".cursor" / "mcp.json", R"({"mcpServers": {"a": {"command": "x"}}})");
    // The removal runs on a thread of its own and logs when it is done: the
    // test waits for the line itself, not for a guess at how long it takes.
    const std::string want = "~/.cursor/mcp.json has no server named b any more.";
    const fs::path captured = home() / "stderr.txt";
    // Text already buffered has to go out to the old stderr, or it would land in the captured
    // file.
    fflush(stderr);
    // A second descriptor for the old stderr, needed to put it back afterwards.
    const int saved = dup(STDERR_FILENO);
    const int into = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(into, 0);
    // Descriptor 2 now refers to the file by itself, so the first descriptor can be closed. Output
    // from the other thread is captured too, since descriptors belong to the process.
    ASSERT_GE(dup2(into, STDERR_FILENO), 0);
    ::close(into);
    // Carries out the removals without waiting for their due time, and returns while the work may
    // still be running.
    settle_at_start();
    std::string log;
    // Looks every 10 ms and stops at the wanted line; the 60 seconds are spent only when it does
    // not come.
    for (auto until = std::chrono::steady_clock::now() + 60s;
         log.find(want) == std::string::npos && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(10ms)) {
        fflush(stderr);
        log = read_file(captured);
    }
    fflush(stderr);
    // Put back before the expectations, so that anything written to stderr after this is visible
    // again.
    dup2(saved, STDERR_FILENO);
    ::close(saved);
    EXPECT_NE(log.find(want), std::string::npos) << log;
    // The failed removal is dropped as well and not tried again at each start. This is read right
    // after the log line, so the list must be saved by then.
    EXPECT_EQ(read_file(state() / "pending.json"), "[]");
    // Removal a was carried out although b failed. The input had no final line break, and none is
    // added.
    EXPECT_EQ(read_file(home() / ".cursor" / "mcp.json"), "{\n  \"mcpServers\": {}\n}");
}

TEST_F(PluginCommands, APendingListThatIsNoArrayIsKeptAsideAndReplaced) {
    write_file(home() / ".cursor" / "mcp.json", R"({"mcpServers": {"a": {"command": "x"}}})");
    // Valid JSON, but an object where a list of removals is expected.
    write_file(state() / "pending.json", "{\"key\": 1}");
    const std::string before = read_file(state() / "pending.json");
    // Undo finds no removal in it and only reads, so the file stays as it is.
    EXPECT_EQ(ok("plugins_mcp_undo", target("cursor", "user", "a")), false);
    EXPECT_EQ(read_file(state() / "pending.json"), before);
    ok("plugins_mcp_remove", target("cursor", "user", "a"));
    EXPECT_EQ(read_json(state() / "pending.json").size(), 1u);
    // The first command that has to write starts a new list with its one entry and keeps the old
    // bytes next to it, so nothing the user had is lost.
    EXPECT_EQ(read_file(state() / "pending.json.damaged"), before);
}

}  // namespace
}  // namespace corvex::plugins
