// Server tests end to end through `plugins_mcp_test`, against the shared
// fake MCP server (tests/fakes/mcp-server) over standard input, streamable
// HTTP and server-sent events, with the real curl behind a wrapper that
// logs its arguments; then against the reference server from npm
// (tests/peers), run by real node, over the same three transports.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/command_modules.hpp"
#include "app/state_setup.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "platform/process.hpp"
#include "plugins/probe.hpp"
#include "plugins_fixture.hpp"
#include "support/npm_peers.hpp"
#include "support/recording_host.hpp"
#include "support/sshd.hpp"

namespace corvex::plugins {
namespace {

using namespace std::chrono_literals;
using test::read_file;
using test::write_file;

constexpr std::string_view kKey = "zq-MARKERkey-0123456789";

fs::path fake_server() { return fs::path(CORVEX_SOURCE_DIR) / "tests" / "fakes" / "mcp-server"; }

// True once the process is gone (a zombie counts as gone).
bool gone(pid_t pid) {
    for (int i = 0; i < 3000; ++i) {  // 60 s: only a hang fails
        if (::kill(pid, 0) != 0) return true;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

class ServerTests : public testing_support::PluginsTest {
protected:
    void SetUp() override {
        PluginsTest::SetUp();
        m_env.push_back(std::make_unique<test::ScopedEnv>(
            "SHELL", fake_program("login-shell", "#!/bin/sh\nprintf '__CLOUD_PATH__%s\\n' '" + bin().string() +
                                                     ":/usr/bin:/bin'\n")
                         .string()));
        // curl behind a wrapper that logs its arguments, first on the login PATH.
        fake_program("curl", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + argv_log().string() + "'\nexec /usr/bin/curl \"$@\"\n");
        m_env.push_back(std::make_unique<test::ScopedEnv>("KEY_SRC", std::string(kKey)));
        auto registry = std::make_shared<command::Registry>();
        app::register_all_commands(*registry);
        dispatcher = std::make_unique<command::Dispatcher>(registry, &host);
        dispatcher->manage(app::make_app_state({.data_dir = app_data()}));
    }
    void TearDown() override {
        dispatcher.reset();
        m_servers.clear();
        m_env.clear();
        PluginsTest::TearDown();
    }
    fs::path argv_log() const { return root() / "curl-argv.log"; }
    fs::path request_log() const { return root() / "requests.log"; }

    // Defines a server in `~/.claude.json` (no approval needed).
    void claude_server(const std::string& name, const Json& def) {
        Json doc = fs::exists(home() / ".claude.json") ? read_json(home() / ".claude.json") : Json::object();
        doc["mcpServers"][name] = def;
        write_file(home() / ".claude.json", doc.dump(2));
    }
    Json stdio_def(const std::string& scenario, Json env = Json::object()) {
        return Json{{"command", fake_server().string()}, {"args", Json::array({"stdio", scenario})}, {"env", env}};
    }
    // Starts the fake over HTTP or SSE; answers its base address.
    std::string serve(const std::string& mode, const std::string& scenario) {
        const fs::path port_file = root() / ("port-" + std::to_string(m_servers.size()));
        process::Command cmd(fake_server().string(), {mode, scenario, port_file.string(), request_log().string()});
        cmd.err = process::Stdio::inherit();
        m_servers.push_back(std::make_unique<process::Child>(std::move(*process::Child::start(std::move(cmd)))));
        // The fake renames its port file into place: once there, it is whole.
        for (int i = 0; i < 3000 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(20ms);
        return "http://127.0.0.1:" + read_file(port_file);
    }
    std::vector<Json> requests() {
        std::vector<Json> out;
        if (!fs::exists(request_log())) return out;
        std::ifstream in(request_log());
        for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
        return out;
    }
    test::Answer call(const Json& args) {
        auto a = test::invoke(*dispatcher, "plugins_mcp_test", test::json_payload(args.dump()), 60s);
        if (a.value) {
            EXPECT_EQ(a.value->dump().find(kKey), std::string::npos);
        }
        EXPECT_EQ(a.rejection.find(kKey), std::string::npos);
        return a;
    }
    Json tested(const char* agent, const char* scope, const std::string& name, bool with_project = false) {
        Json args{{"agent", agent}, {"scope", scope}, {"name", name}};
        if (with_project) args["cwd"] = project().string();
        auto a = call(args);
        EXPECT_TRUE(a.value) << a.rejection;
        return a.value ? *a.value : Json();
    }

    test::RecordingHost host;
    std::unique_ptr<command::Dispatcher> dispatcher;

private:
    std::vector<std::unique_ptr<test::ScopedEnv>> m_env;
    std::vector<std::unique_ptr<process::Child>> m_servers;
};

TEST_F(ServerTests, AStdioServerIsStartedWithItsOwnEnvironmentAndRecorded) {
    const fs::path env_log = root() / "env.json";
    claude_server("fake", stdio_def("ok", Json{{"API_KEY", "${KEY_SRC}"}, {"FAKE_MCP_ENV_LOG", env_log.string()}}));
    Json out = tested("claude", "user", "fake");
    EXPECT_EQ(out["ok"], true) << out.dump();
    EXPECT_EQ(out["tools"], 75);
    EXPECT_EQ(out["names"].size(), 60u);
    EXPECT_EQ(out["names"][0], "tool-00");
    EXPECT_EQ(out["server"], (Json{{"name", "fake-mcp"}, {"version", "1.2.3"}}));
    Json seen = read_json(env_log);
    EXPECT_EQ(seen["env"]["API_KEY"], kKey);
    EXPECT_EQ(seen["cwd"], home().string());
    EXPECT_EQ(seen["argv"][1], "stdio");
    Json results = read_json(state() / "tests.json");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["key"], "claude\x1fuser\x1f\x1f" "fake");
    EXPECT_EQ(results[0]["result"], out);
    // The page shows the last result.
    auto page = test::invoke(*dispatcher, "plugins_read", test::json_payload("{}"), 30s);
    ASSERT_TRUE(page.value);
    bool shown = false;
    for (const Json& s : (*page.value)["servers"]) {
        if (s["name"] == "fake") shown = s["test"] == out;
    }
    EXPECT_TRUE(shown);
}

TEST_F(ServerTests, APluginsServerFindsItsInstallFolder) {
    const fs::path plugin = root() / "plugins" / "tools";
    const fs::path env_log = root() / "env.json";
    write_file(home() / ".claude" / "plugins" / "installed_plugins.json",
               Json{{"plugins", Json{{"tools@market", Json{{"installPath", plugin.string()}}}}}}.dump());
    write_file(plugin / "run", "#!/bin/sh\nexec '" + fake_server().string() + "' stdio ok\n");
    fs::permissions(plugin / "run", fs::perms::owner_all);
    write_file(plugin / ".mcp.json",
               Json{{"mcpServers", Json{{"srv", Json{{"command", "${CLAUDE_PLUGIN_ROOT}/run"},
                                                      {"env", Json{{"FAKE_MCP_ENV_LOG", env_log.string()}}}}}}}}.dump());
    Json out = tested("claude", "plugin", "plugin:tools:srv");
    EXPECT_EQ(out["ok"], true) << out.dump();
    EXPECT_EQ(read_json(env_log)["env"]["CLAUDE_PLUGIN_ROOT"], plugin.string());
}

TEST_F(ServerTests, StdioFailuresAreSentences) {
    struct Case {
        std::string scenario;
        std::string error;  // exact, or the end after "…" when it starts with "…"
        bool server;
    };
    const Case cases[] = {
        {"string-id", "The server ended.", false},
        {"early-exit", "… It said: line 7 \u00b7 line 8 \u00b7 line 10", false},
        {"error-init-msg", "initialize: bad init", false},
        {"error-init-obj", "initialize: {\"code\":5}", false},
        {"error-init-null", "initialize: null", false},
        {"error-init-text", "initialize: \"nope\"", false},
        {"error-tools", "tools/list: no tools today", true},
        {"echo-key", "… It said: invalid key \u2022\u2022\u2022\u2022\u2022\u2022", false},
    };
    for (const Case& c : cases) {
        claude_server(c.scenario, stdio_def(c.scenario, Json{{"API_KEY", "${KEY_SRC}"}}));
        Json out = tested("claude", "user", c.scenario);
        EXPECT_EQ(out["ok"], false) << c.scenario;
        const std::string error = out["error"].is_string() ? out["error"].get<std::string>() : "";
        if (c.error.starts_with("…")) {
            EXPECT_TRUE(error.ends_with(c.error.substr(3))) << c.scenario << ": " << error;
            EXPECT_TRUE(error.starts_with("The server ended.") || error.starts_with("The server closed its input."))
                << error;
        } else {
            EXPECT_EQ(error, c.error) << c.scenario;
        }
        EXPECT_EQ(out["server"].is_object(), c.server) << c.scenario;
    }
    for (const std::string ok : {"endless", "long-line"}) {
        claude_server(ok, stdio_def(ok));
        Json out = tested("claude", "user", ok);
        EXPECT_EQ(out["ok"], true) << ok << out.dump();
        EXPECT_EQ(out["tools"], ok == "endless" ? 20 : 75) << ok;
    }
    claude_server("missing", Json{{"command", "${NOWHERE:-/nope}/x"}});
    EXPECT_EQ(tested("claude", "user", "missing")["error"], "/nope/x was not found on the login PATH.");
}

TEST_F(ServerTests, TheWholeGroupEndsWithTheTest) {
    const fs::path pids = root() / "pids";
    claude_server("gc", stdio_def("grandchild", Json{{"FAKE_MCP_PID_FILE", pids.string()}}));
    EXPECT_EQ(tested("claude", "user", "gc")["ok"], true);
    std::ifstream in(pids);
    pid_t server = 0, grandchild = 0;
    in >> server >> grandchild;
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(gone(server));
    EXPECT_TRUE(gone(grandchild));
}

TEST_F(ServerTests, ASilentServerIsEndedAtTheLimit) {
    // The same path as the product's 30 s, shortened so the test does not
    // spend half a minute waiting.
    plugins::testing::set_stdio_limit(2s);
    struct Restore {
        ~Restore() { plugins::testing::set_stdio_limit(std::nullopt); }
    } restore;
    const fs::path pids = root() / "pids";
    claude_server("quiet", stdio_def("silent", Json{{"FAKE_MCP_PID_FILE", pids.string()}}));
    const auto start = std::chrono::steady_clock::now();
    Json out = tested("claude", "user", "quiet");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(out["error"], "No answer within 2 s.");
    EXPECT_GE(out["ms"].get<std::uint64_t>(), 2000u);
    EXPECT_LT(took, 60s);  // only a hang guard: the silent server never answers
    std::ifstream in(pids);
    pid_t server = 0, grandchild = 0;
    in >> server >> grandchild;
    EXPECT_TRUE(gone(server));
    EXPECT_TRUE(gone(grandchild));
}

TEST_F(ServerTests, StreamableHttpCarriesTheSessionAndNothingOnCurlsCommandLine) {
    const std::string base = serve("http", "json");
    claude_server("web", Json{{"type", "http"}, {"url", base + "/mcp"}, {"headers", Json{{"Authorization", "Bearer ${KEY_SRC}"}}}});
    Json out = tested("claude", "user", "web");
    EXPECT_EQ(out["ok"], true) << out.dump();
    EXPECT_EQ(out["tools"], 75);
    std::vector<Json> seen = requests();
    ASSERT_EQ(seen.size(), 5u);  // initialize, the notification, two pages, the session's end
    std::vector<std::string> names;
    for (const Json& h : seen[0]["headers"]) names.push_back(h[0]);
    const std::vector<std::string> first(names.begin() + 2, names.begin() + 6);
    EXPECT_EQ(first, (std::vector<std::string>{"Content-Type", "Accept", "MCP-Protocol-Version", "Authorization"}));
    EXPECT_EQ(seen[0]["headers"][5][1], "Bearer " + std::string(kKey));
    auto session_of = [](const Json& r) {
        for (const Json& h : r["headers"])
            if (h[0] == "Mcp-Session-Id") return h[1].get<std::string>();
        return std::string();
    };
    EXPECT_EQ(session_of(seen[0]), "");
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(session_of(seen[i]), "s-123") << i;
    EXPECT_EQ(seen[1]["body"], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(seen[i]["method"], "POST") << i;
    // The test ends its session, with the server's own headers.
    EXPECT_EQ(seen[4]["method"], "DELETE");
    EXPECT_EQ(seen[4]["path"], "/mcp");
    bool signed_in = false;
    for (const Json& h : seen[4]["headers"]) signed_in = signed_in || h == Json::array({"Authorization", "Bearer " + std::string(kKey)});
    EXPECT_TRUE(signed_in) << seen[4].dump();
    const std::string argv = read_file(argv_log());
    EXPECT_EQ(argv, "-q --config -\n-q --config -\n-q --config -\n-q --config -\n-q --config -\n");
}

TEST_F(ServerTests, HttpAnswersAndRefusals) {
    struct Case {
        std::string scenario;
        std::string error;  // empty: ok
    };
    const Case cases[] = {
        {"stream", ""},
        {"continue", ""},
        {"status-401", "The server refused the sign-in (HTTP 401)."},
        {"status-404", "Nothing answers at this address (HTTP 404)."},
        {"status-405", "The address does not take MCP requests (HTTP 405)."},
        {"status-302", "The server answered HTTP 302."},
        {"big", "The server's answer is larger than 4 MB."},
        {"headers201", "The server sent too many headers."},
    };
    for (const Case& c : cases) {
        claude_server(c.scenario, Json{{"type", "http"}, {"url", serve("http", c.scenario) + "/mcp"}});
        Json out = tested("claude", "user", c.scenario);
        if (c.error.empty()) {
            EXPECT_EQ(out["ok"], true) << c.scenario << out.dump();
            EXPECT_EQ(out["tools"], 75) << c.scenario;
        } else {
            EXPECT_EQ(out["error"], c.error) << c.scenario;
        }
    }
    claude_server("nohost", Json{{"type", "http"}, {"url", "http://no-such-host.invalid/mcp"}});
    const std::string error = tested("claude", "user", "nohost")["error"];
    EXPECT_FALSE(error.starts_with("curl:")) << error;
    EXPECT_NE(error.find("resolve"), std::string::npos) << error;
}

TEST_F(ServerTests, ServerSentEventsPostOnlyToTheStreamsOrigin) {
    const std::string base = serve("sse", "ok");
    claude_server("events", Json{{"type", "sse"}, {"url", base + "/sse"}});
    Json out = tested("claude", "user", "events");
    EXPECT_EQ(out["ok"], true) << out.dump();
    EXPECT_EQ(out["tools"], 75);
    EXPECT_EQ(out["server"]["name"], "fake-mcp");
    std::size_t posts = 0;
    for (const Json& r : requests()) {
        if (r["method"] == "POST") {
            ++posts;
            EXPECT_EQ(r["path"], "/messages?session_id=abc");
        }
    }
    EXPECT_EQ(posts, 4u);
    for (const std::string elsewhere : {"other-port", "other-scheme"}) {
        fs::remove(request_log());
        claude_server(elsewhere, Json{{"type", "sse"}, {"url", serve("sse", elsewhere) + "/sse"}});
        Json refused = tested("claude", "user", elsewhere);
        const std::string error = refused["error"];
        EXPECT_TRUE(error.starts_with("The server named another address to post to (")) << error;
        EXPECT_TRUE(error.ends_with("); the test stopped and sent nothing there.")) << error;
        for (const Json& r : requests()) EXPECT_NE(r["method"], "POST") << elsewhere;
    }
    claude_server("mute", Json{{"type", "sse"}, {"url", serve("sse", "no-endpoint") + "/sse"}});
    EXPECT_EQ(tested("claude", "user", "mute")["error"], "The server sent no endpoint event.");
}

TEST_F(ServerTests, OtherAgentsAndSharedProjectServersAskFirst) {
    const fs::path env_log = root() / "env.json";
    write_file(home() / ".cursor" / "mcp.json",
               Json{{"mcpServers", Json{{"c", stdio_def("ok", Json{{"FAKE_MCP_ENV_LOG", env_log.string()},
                                                                  {"API_KEY", "${KEY_SRC}"}})}}}}.dump());
    Json first = tested("cursor", "user", "c");
    ASSERT_TRUE(first.contains("confirm")) << first.dump();
    const Json& c = first["confirm"];
    EXPECT_EQ(c["project"], "~");
    EXPECT_EQ(c["env"], Json::array({"FAKE_MCP_ENV_LOG", "API_KEY"}));
    EXPECT_EQ(c["refs"], Json::array({"KEY_SRC"}));
    EXPECT_FALSE(fs::exists(env_log));  // nothing ran
    EXPECT_FALSE(fs::exists(state() / "tests.json"));
    auto stale = call(Json{{"agent", "cursor"}, {"scope", "user"}, {"name", "c"}, {"approve", "0000"}});
    EXPECT_EQ(stale.rejection, "The server's definition changed since you looked; test it again to see what it runs now.");
    Json ran = call(Json{{"agent", "cursor"}, {"scope", "user"}, {"name", "c"}, {"approve", c["hash"]}}).value.value_or(Json());
    EXPECT_EQ(ran["ok"], true) << ran.dump();
    EXPECT_TRUE(fs::exists(env_log));
    EXPECT_EQ(tested("cursor", "user", "c")["ok"], true);  // approved once for this definition
    EXPECT_EQ(read_json(state() / "trust.json").size(), 1u);

    // A project's shared file asks per project, Claude Code's included; the
    // project is the server's working folder.
    write_file(project() / ".mcp.json",
               Json{{"mcpServers", Json{{"p", stdio_def("ok", Json{{"FAKE_MCP_ENV_LOG", env_log.string()}})}}}}.dump());
    Json ask = tested("claude", "project", "p", true);
    ASSERT_TRUE(ask.contains("confirm"));
    EXPECT_EQ(ask["confirm"]["from"], "project");
    Json done = call(Json{{"agent", "claude"}, {"scope", "project"}, {"name", "p"}, {"cwd", project().string()},
                          {"approve", ask["confirm"]["hash"]}})
                    .value.value_or(Json());
    EXPECT_EQ(done["ok"], true);
    EXPECT_EQ(read_json(env_log)["cwd"], project().string());
}

TEST_F(ServerTests, RefusalsAndTheBoundOfTheResultsFile) {
    auto cloud = call(Json{{"agent", "app"}, {"scope", "roles"}, {"name", "cloud"}});
    EXPECT_EQ(cloud.rejection,
              "cloud gets its own address in each Claude Code session with cloud tools, so it is not tested here.");
    EXPECT_EQ(call(Json{{"agent", "claude"}, {"scope", "user"}, {"name", "gone"}}).rejection,
              "gone is not configured any more.");
    EXPECT_EQ(call(Json{{"agent", "claude"}, {"scope", "project"}, {"name", "x"}}).rejection,
              "Pick a project for a project server.");
    EXPECT_FALSE(fs::exists(state() / "tests.json"));

    std::vector<Json> full;
    for (int i = 0; i < 400; ++i) full.push_back(Json{{"key", "k" + std::to_string(i)}, {"result", Json::object()}});
    write_file(state() / "tests.json", Json(full).dump());
    claude_server("sign-in", Json{{"type", "http"}, {"url", serve("http", "status-401") + "/mcp"}});
    EXPECT_EQ(tested("claude", "user", "sign-in")["error"], "The server refused the sign-in (HTTP 401).");
    Json kept = read_json(state() / "tests.json");
    ASSERT_EQ(kept.size(), 400u);
    EXPECT_EQ(kept[0]["key"], "k1");
    EXPECT_EQ(kept[399]["key"], "claude\x1fuser\x1f\x1fsign-in");
}

// The reference server from npm, which no one here wrote, over every transport.
TEST_F(ServerTests, TheReferenceServerAnswersOverEveryTransport) {
    auto peers = test::npm_peers("@modelcontextprotocol/server-everything");
    ASSERT_TRUE(peers) << peers.error();
    const fs::path main = peers->folder / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
    auto check = [&](const std::string& name) {
        Json out = tested("claude", "user", name);
        EXPECT_EQ(out["ok"], true) << name << ": " << out.dump();
        EXPECT_EQ(out["server"]["name"], "mcp-servers/everything") << name;
        std::vector<std::string> names;
        for (const auto& n : out["names"]) names.push_back(n.get<std::string>());
        for (const char* tool : {"echo", "get-sum"})
            EXPECT_NE(std::find(names.begin(), names.end(), tool), names.end()) << name << " lacks " << tool;
        EXPECT_EQ(out["tools"].get<std::size_t>(), names.size()) << name;
    };

    claude_server("ref-stdio", Json{{"command", peers->node.string()}, {"args", Json::array({main.string(), "stdio"})}});
    check("ref-stdio");

    // The network servers print a line once they listen.
    std::vector<std::unique_ptr<process::Child>> servers;
    auto serve_ref = [&](const std::string& mode, const std::string& ready) {
        const std::uint16_t port = test::Sshd::free_port();
        const fs::path log = root() / (mode + ".log");
        UniqueFd fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        process::Command cmd(peers->node.string(), {main.string(), mode});
        cmd.set_env("PORT", std::to_string(port));
        cmd.out = process::Stdio::from_fd(fd.get());
        cmd.err = process::Stdio::from_fd(fd.get());
        auto child = process::Child::start(std::move(cmd));
        EXPECT_TRUE(child) << (child ? "" : child.error().message);
        if (!child) return std::make_pair(std::string(), log);
        servers.push_back(std::make_unique<process::Child>(std::move(*child)));
        for (int i = 0; i < 3000 && read_file(log).find(ready) == std::string::npos; ++i) std::this_thread::sleep_for(20ms);
        EXPECT_NE(read_file(log).find(ready), std::string::npos) << read_file(log);
        return std::make_pair("http://127.0.0.1:" + std::to_string(port), log);
    };

    auto [http, http_log] = serve_ref("streamableHttp", "listening on port");
    claude_server("ref-http", Json{{"type", "http"}, {"url", http + "/mcp"}});
    check("ref-http");
    // The session was ended with its id, and the server let it go.
    const std::string said = read_file(http_log);
    const auto opened = said.find("Session initialized with ID: ");
    ASSERT_NE(opened, std::string::npos) << said;
    const std::string id = said.substr(opened + 29, said.find('\n', opened) - opened - 29);
    EXPECT_NE(said.find("Received session termination request for session " + id), std::string::npos) << said;

    auto [sse, sse_log] = serve_ref("sse", "Server is running on port");
    claude_server("ref-sse", Json{{"type", "sse"}, {"url", sse + "/sse"}});
    check("ref-sse");
    (void)sse_log;
    for (auto& s : servers) s->terminate();
}

}  // namespace
}  // namespace corvex::plugins
