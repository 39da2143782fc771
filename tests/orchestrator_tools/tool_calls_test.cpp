// The catalogue behind the MCP endpoint: tools/list alike for every caller,
// each tool with fitting arguments reaching the front end (or the secret
// asker) once with its arguments unchanged, calls whose arguments do not fit
// stopped with nothing emitted, the MCP SDK's own client through the app's
// "mcp" sub-program, and the catalogue as the "agent-help" and "tools"
// sub-programs show it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include <nlohmann/json.hpp>

#include "endpoint/agent.hpp"
#include "endpoint/agent_help.hpp"
#include "hooks/receiver.hpp"
#include "orchestrator/caller.hpp"
#include "orchestrator/endpoint.hpp"
#include "agents/neighbours.hpp"
#include "orchestrator/queen.hpp"
#include "orchestrator/queen_agent.hpp"
#include "orchestrator_tools/catalogue.hpp"
#include "platform/off_main.hpp"
#include "platform/process.hpp"
#include "support/build_paths.hpp"
#include "support/event_host.hpp"
#include "support/fixtures.hpp"
#include "support/npm_peers.hpp"

namespace corvex::queen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kCallsQueen = "abcdef01-0058";
constexpr const char* kCallsAgentToken = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kCallsAnswer = "done: ";

// The front end as the page stands in for it: every question answered at
// once through the reply path, tool calls with "done: <tool>".
class CallsSink : public test::EventHost {
public:
    void deliver(command::Event event, const Json& payload) override {
        test::EventHost::deliver(event, payload);
        const auto id = payload.value("id", std::uint64_t{0});
        if (event == "queen-tool") reply(id, Json(std::string(kCallsAnswer) + payload.value("tool", "")), std::nullopt);
        if (event == "secret-check") reply(id, std::nullopt, std::string("The app could not check this call."));
    }
};

// Fitting arguments: the required members, first enum values.
Json calls_sample(const Json& schema) {
    if (auto e = schema.find("enum"); e != schema.end()) return e->front();
    const Json& t = schema["type"];
    const std::string type = t.is_array() ? t.front().get<std::string>() : t.get<std::string>();
    if (type == "string") return "x";
    if (type == "integer") return 1;
    if (type == "boolean") return true;
    if (type == "array") return Json::array();
    Json out = Json::object();
    for (const auto& name : schema["required"])
        out[name.get<std::string>()] = calls_sample(schema["properties"][name.get<std::string>()]);
    return out;
}

Json calls_request(const std::string& tool, const Json& arguments) {
    return Json{{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", arguments}}}};
}

class ToolCalls : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        caller::reset_for_tests();
        queen::reset_for_tests();
        queen_agent::reset_for_tests();
        caller::init(root() / "data", root() / "logbook");
    }
    void TearDown() override {
        caller::reset_for_tests();
        queen_agent::reset_for_tests();
        queen::reset_for_tests();
        TempHomeTest::TearDown();
    }
    std::size_t events_named(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& e : sink.events()) n += e.name == name;
        return n;
    }
    std::string logbook_text() const {
        std::string all;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root() / "logbook", ec); it != fs::recursive_directory_iterator(); ++it)
            if (it->is_regular_file()) all += test::read_file(it->path());
        return all;
    }
    static caller::Caller calls_caller(caller::Kind kind) {
        caller::Caller who;
        who.kind = kind;
        who.pid = static_cast<caller::Pid>(::getpid());
        if (kind == caller::Kind::Queen || kind == caller::Kind::Worker) who.session = kCallsQueen;
        return who;
    }

    CallsSink sink;
    test::ScopedEnv no_cap{"MAX_MCP_OUTPUT_TOKENS", std::nullopt};
};

TEST_F(ToolCalls, ToolsListIsTheWholeCatalogueForEveryCaller) {
    const Json request = Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}};
    const std::vector<Context> contexts = {calls_caller(caller::Kind::Queen), calls_caller(caller::Kind::Worker),
                                           calls_caller(caller::Kind::External), calls_caller(caller::Kind::Lead),
                                           Refused{.reason = "unknown", .pid_label = "pid unknown", .session = "", .subject = {}}};
    for (const auto& context : contexts) {
        auto answer = handle(&sink, request, context);
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["result"].dump(), (Json{{"tools", tools()}}).dump());
    }
}

// The Orchestrator may call every tool: with fitting arguments each reaches
// its answerer once, as sent, and the answer comes back as the tool's text.
TEST_F(ToolCalls, EveryToolWithFittingArgumentsReachesItsAnswererOnceUnchanged) {
    const auto queen = calls_caller(caller::Kind::Queen);
    std::size_t tool_events = 0;
    for (const auto& entry : tools()) {
        const std::string tool = entry["name"];
        SCOPED_TRACE(tool);
        Json arguments = calls_sample(entry["inputSchema"]);
        if (tool == "cloud_request_secret") arguments = Json{{"name", "GITHUB_TOKEN"}, {"purpose", "To push."}};
        const std::size_t checks_before = events_named("secret-check");
        auto answer = handle(&sink, calls_request(tool, arguments), queen);
        ASSERT_TRUE(answer);
        const Json& result = (*answer)["result"];
        if (tool == "cloud_request_secret") {
            EXPECT_EQ(events_named("secret-check"), checks_before + 1);
            EXPECT_EQ(result["content"][0]["text"], "The app could not check this call.");
            continue;
        }
        ASSERT_EQ(events_named("queen-tool"), ++tool_events);
        const Json sent = sink.events().back().payload;
        EXPECT_EQ(sent["tool"], tool);
        EXPECT_EQ(sent["args"].dump(), arguments.dump());
        EXPECT_FALSE(result.contains("isError"));
        EXPECT_EQ(result["content"][0]["text"], std::string(kCallsAnswer) + tool);
    }
    EXPECT_EQ(tool_events, 39u);
    EXPECT_EQ(events_named("secret-check"), 1u);
    // Null arguments are an empty object on their way.
    auto answer = handle(&sink, calls_request("cloud_overview", nullptr), queen);
    ASSERT_TRUE(answer);
    EXPECT_EQ(sink.events().back().payload["args"], Json::object());
}

// Arguments that do not fit stop the call after the rights check: a tool
// result with "isError" naming the tool and the argument, and nothing
// emitted, asked or recorded. A caller without the right hears the refusal.
TEST_F(ToolCalls, ArgumentsThatDoNotFitStopTheCallWithNothingEmitted) {
    struct Case {
        caller::Kind kind;
        const char* tool;
        Json arguments;
        const char* starts;
    } cases[] = {
        {caller::Kind::Queen, "cloud_session", Json::array({"s"}), "cloud_session was not called: its arguments must be a JSON object"},
        {caller::Kind::Queen, "cloud_close_session", Json::object(), "cloud_close_session was not called: its argument `session` is missing"},
        {caller::Kind::Queen, "cloud_request_secret", Json{{"purpose", "p"}}, "cloud_request_secret was not called: its argument `name`"},
        {caller::Kind::Queen, "cloud_propose_plan",
         Json::parse(R"({"title":"t","project":"p","folders":[{"name":"a","sessions":[{"name":"s","prompt":"p"},{"name":3,"prompt":"p"}]}]})"),
         "cloud_propose_plan was not called: its argument `folders[0].sessions[1].name` must be a string"},
        {caller::Kind::Worker, "cloud_start_session", Json{{"name", "n"}, {"cwd", "/w"}, {"prompt", 1}},
         "cloud_start_session was not called: its argument `prompt`"},
        {caller::Kind::External, "cloud_messages", Json{{"limit", 2.5}}, "cloud_messages was not called: its argument `limit`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        auto answer = handle(&sink, calls_request(c.tool, c.arguments), calls_caller(c.kind));
        ASSERT_TRUE(answer);
        const Json& result = (*answer)["result"];
        EXPECT_EQ(result["isError"], true);
        EXPECT_TRUE(result["content"][0]["text"].get<std::string>().starts_with(c.starts)) << result.dump();
    }
    EXPECT_TRUE(sink.events().empty());
    EXPECT_EQ(logbook_text().find("cloud_"), std::string::npos);

    // The rights come first: a worker's plan is refused as a Derar tool, whatever its arguments, and recorded.
    auto answer = handle(&sink, calls_request("cloud_propose_plan", Json::array()), calls_caller(caller::Kind::Worker));
    ASSERT_TRUE(answer);
    EXPECT_TRUE((*answer)["result"]["content"][0]["text"].get<std::string>().starts_with(
        "cloud_propose_plan is a Derar tool"));
    EXPECT_TRUE(sink.events().empty());
    EXPECT_NE(logbook_text().find("cloud_propose_plan"), std::string::npos);
}

// The SDK's stdio client through the app's "mcp" sub-program: its own parse
// of the 40 definitions passes, a fitting call gets the front end's answer,
// one that does not fit gets "isError" and never reaches the front end.
TEST_F(ToolCalls, TheSdkClientListsTheCatalogueAndCallsThroughTheMcpSubProgram) {
    auto peers = test::npm_peers("@modelcontextprotocol/sdk");
    ASSERT_TRUE(peers) << peers.error();
    auto started = hooks::start(&sink, kCallsAgentToken, queen::routes({}), 0);
    ASSERT_TRUE(started) << started.error().message;
    const fs::path config = root() / "cloud.json";
    test::write_file(config, Json{{"mcpServers", {{"cloud", {{"url", "http://127.0.0.1:" + std::to_string(started->port) +
                                                                      "/agent/" + kCallsAgentToken}}}}}}.dump());
    auto out = off_main::output_within(
        process::Command(peers->node.string(),
                         {(peers->folder / "mcp-catalogue-client.mjs").string(), "cloud_status", R"({"cwd":"/w"})",
                          "cloud_session", R"({"session":"api","turns":2.5})", CORVEX_BINARY, "mcp", "--config",
                          config.string()}),
        60s, {});
    ASSERT_TRUE(out) << out.error().message;
    std::map<std::string, nlohmann::json> steps;
    for (std::size_t at = 0, nl; (nl = out->out.find('\n', at)) != std::string::npos; at = nl + 1) {
        auto line = nlohmann::json::parse(out->out.substr(at, nl - at));
        steps[line["step"]] = line["value"];
    }
    ASSERT_FALSE(steps.contains("error")) << steps["error"] << out->err;
    ASSERT_EQ(steps["tools"].size(), 40u);
    EXPECT_EQ(steps["tools"].back()["name"], "cloud_propose_plan");
    EXPECT_EQ(steps["tools"], nlohmann::json::parse(tools().dump()));  // nothing lost or added on the way
    EXPECT_EQ(steps["good"]["content"][0]["text"], std::string(kCallsAnswer) + "cloud_status");
    EXPECT_FALSE(steps["good"].contains("isError"));
    EXPECT_EQ(steps["bad"]["isError"], true);
    EXPECT_TRUE(steps["bad"]["content"][0]["text"].get<std::string>().starts_with(
        "cloud_session was not called: its argument `turns`"))
        << steps["bad"].dump();
    EXPECT_EQ(steps["closed"], true);
    ASSERT_EQ(events_named("queen-tool"), 1u);
    EXPECT_EQ(sink.events().front().payload["args"], (Json{{"cwd", "/w"}}));
}

// The built executable's own listings: "agent-help" names the tools of the
// catalogue it carries (the app need not run), "tools" lists what the running
// app's endpoint answers with who may call each, and "tools --json" hands the
// definitions over whole.
TEST_F(ToolCalls, TheSubProgramsListTheWholeCatalogue) {
    const std::vector<std::string> names = tool_names();
    ASSERT_EQ(names.size(), 40u);
    test::ScopedEnv no_lead{"CORVEX_CLOUD_LEAD", std::nullopt};
    auto run = [](const std::vector<std::string>& args) {
        process::Command cmd(CORVEX_BINARY, args);
        cmd.unset_env("DISPLAY").unset_env("WAYLAND_DISPLAY");
        cmd.out = process::Stdio::pipe();
        cmd.err = process::Stdio::pipe();
        auto ran = off_main::output_within(std::move(cmd), 60s, {});
        EXPECT_TRUE(ran) << (ran ? "" : ran.error().message);
        if (!ran) return std::string();
        EXPECT_EQ(ran->status.code, 0) << ran->err;
        return ran->out;
    };

    // The guide's table: one row per tool, in the catalogue's order.
    const std::string guide = run({"agent-help"});
    const std::string heading = "## Tools (40)\n\n| Tool | Who may call it |\n| --- | --- |\n";
    const auto table = guide.find(heading);
    ASSERT_NE(table, std::string::npos) << guide;
    std::vector<std::string> rows;
    for (std::size_t at = table + heading.size(), nl; (nl = guide.find('\n', at)) != std::string::npos && nl > at;
         at = nl + 1)
        rows.push_back(guide.substr(at, nl - at));
    ASSERT_EQ(rows.size(), names.size()) << guide.substr(table, 400);
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(rows[i], "| `" + names[i] + "` | " + agent_help::access(names[i]) + " |");

    // "tools" asks the app, here the endpoint served by this test.
    auto started = hooks::start(&sink, kCallsAgentToken, queen::routes({}), 0);
    ASSERT_TRUE(started) << started.error().message;
    fs::create_directories(app_data());
    auto wrote = agent::write_endpoint(app_data(), started->port, kCallsAgentToken);
    ASSERT_TRUE(wrote) << wrote.error().message;
    const std::string listing = run({"tools"});
    std::string expected;
    for (const auto& name : names) expected += (expected.empty() ? "" : "\n") + name + "\t" + agent_help::access(name);
    EXPECT_EQ(listing, expected + "\n");

    const std::string json_text = run({"tools", "--json"});
    Json listed = Json::parse(json_text, nullptr, false);
    ASSERT_TRUE(listed.is_object()) << json_text;
    ASSERT_EQ(listed["tools"].size(), 40u);
    EXPECT_EQ(listed["tools"].dump(), tools().dump());
    EXPECT_EQ(listed["tools"][32]["name"], "cloud_remind_cancel");
    EXPECT_EQ(listed["tools"][32]["inputSchema"].dump(),
              R"({"type":"object","properties":{"id":{"type":"string"}},"required":["id"]})");
    EXPECT_TRUE(sink.events().empty()) << "listing calls no tool";
}

}  // namespace
}  // namespace corvex::queen
