// The Orchestrator's agent-protocol conversations: the write guard over real
// folders and links, the command rule for a registered conversation, the
// automatic answer to its own permission questions (against a fixture
// catalogue), its brief, the worker guide and its "cloud" server; and one
// conversation end to end on the shared fake protocol agent, whose "cloud"
// server is this app's real "mcp" sub-program.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "acp/acp_fixture.hpp"
#include "app/wiring.hpp"
#include "acp/session.hpp"
#include "hooks/receiver.hpp"
#include "orchestrator/caller.hpp"
#include "orchestrator/endpoint.hpp"
#include "orchestrator/queen.hpp"
#include "session_start/driven_commands.hpp"
#include "support/build_paths.hpp"
#include "agents/catalog.hpp"
#include "orchestrator/brief.hpp"
#include "orchestrator/launch.hpp"
#include "agents/neighbours.hpp"
#include "orchestrator/queen_agent.hpp"
#include "acp/queen_rules.hpp"
#include "orchestrator/worker_guide.hpp"
#include "platform/platform.hpp"
#include "support/fixtures.hpp"

namespace corvex::queen_agent {
namespace {

namespace fs = std::filesystem;

// The rules the app's driven start hands an Orchestrator conversation.
agents::SessionRules conversation_rules() {
    const agents::StartPolicy policy = session_start::start_policy();
    return agents::SessionRules{.governed = true, .judge_write = policy.judge_write, .auto_allow = policy.auto_allow};
}

class QueenConversations : public ::testing::Test {
protected:
    void SetUp() override {
        reset_for_tests();
        worker_guide::reset_for_tests();
        app::wire();
    }
    void TearDown() override {
        worker_guide::reset_for_tests();
        reset_for_tests();
    }
};

TEST_F(QueenConversations, WriteGuardOverRealFoldersAndLinks) {
    test::TempDir tmp;
    const fs::path queen = tmp / "queen";
    fs::create_directories(queen / "notes");
    fs::create_directories(queen / ".git");
    fs::create_directories(tmp / "elsewhere");
    fs::create_directory_symlink(queen, tmp / "via-link");
    fs::create_directory_symlink(queen / ".git", queen / "innocent");
    fs::create_directory_symlink(tmp / "elsewhere", queen / "out");
    register_session("ws-q", "gemini", false);

    const auto refused = [](const std::string& rel) {
        return "Not in the Derar's folder: " + rel + " would give it a project identity (her memory stays private).";
    };
    struct Case {
        fs::path cwd;
        std::string path;
        std::optional<std::string> refusal;
    };
    const std::vector<Case> cases = {
        {queen, "Package.JSON", refused("Package.JSON")},
        {queen, "notes/package.json", std::nullopt},
        {queen, "notes/.Git/config", refused("notes/.Git/config")},
        {queen, "../elsewhere/go.mod", std::nullopt},
        {queen, "../queen/./go.mod", refused("go.mod")},
        {queen, "notes/../../queen/Cargo.toml", refused("Cargo.toml")},
        {tmp / "via-link", "pyproject.toml", refused("pyproject.toml")},
        {tmp / "elsewhere", (tmp / "via-link" / ".cor-vex-id").string(), std::nullopt},
        {queen, (tmp / "via-link" / ".cor-vex-cloud.json").string(), refused(".cor-vex-cloud.json")},
        // A link inside the folder is followed to where it really leads.
        {queen, "innocent/HEAD", refused(".git/HEAD")},
        {queen, "out/go.mod", std::nullopt},
        {queen, "notes/plan.md", std::nullopt},
        {queen, "new/deeper/.git/x", refused("new/deeper/.git/x")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cwd.string() + " + " + c.path);
        EXPECT_EQ(refuse_write(conversation_rules(), c.cwd, c.path), c.refusal);
    }
    EXPECT_EQ(refuse_write(agents::SessionRules{}, queen, "package.json"), std::nullopt) << "a worker's write";
}

TEST_F(QueenConversations, CommandsOfARegisteredConversationMeetTheRule) {
    register_session("ws-q", "gemini", false);
    const std::string git(kGitRefusal), link(kLinkRefusal), opaque(kOpaqueRefusal);
    const auto sh = [](std::string t) { return std::vector<std::string>{"/bin/sh", "-c", std::move(t)}; };
    struct Case {
        std::vector<std::string> argv;
        std::optional<std::string> refusal;
    };
    const std::vector<Case> cases = {
        {{"git", "-C", ".", "init"}, git},
        {{"/usr/bin/git", "init"}, git},
        {{"git", "--git-dir", "x", "init"}, git},
        {{"git", "--git-dir=x", "init"}, git},
        {{"cor-vex", "--json", "cloud", "sync"}, link},
        {{"git", "init-db"}, std::nullopt},
        {{"git", "status"}, std::nullopt},
        {{"cor-vex", "cloud", "status"}, std::nullopt},
        // What a split at separators alone would let through.
        {sh("\"git\" init"), git},
        {sh("g\\it init"), git},
        {{"sh", "-c", "git init"}, git},
        {sh("sh -c 'git init'"), git},
        {sh("$(echo git) init"), opaque},
        {sh("echo hi; cor-vex cloud link team/x"), opaque},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& w : c.argv) shown += "[" + w + "]";
        EXPECT_EQ(refuse_command(conversation_rules(), c.argv), c.refusal) << shown;
        EXPECT_EQ(refuse_command(agents::SessionRules{}, c.argv), std::nullopt) << shown;
    }
}

TEST_F(QueenConversations, OwnToolsAreAllowedAndNothingElse) {
    register_session("ws-q", "gemini", true);
    const Json both = Json::array({Json{{"optionId", "always"}, {"kind", "allow_always"}},
                                   Json{{"optionId", "once"}, {"kind", "allow_once"}},
                                   Json{{"optionId", "no"}, {"kind", "reject_once"}}});
    const auto params = [&](Json call, Json options) { return Json{{"toolCall", std::move(call)}, {"options", std::move(options)}}; };
    struct Case {
        const char* what;
        Json params;
        std::optional<std::string> answer;
    };
    const std::vector<Case> cases = {
        {"plain name", params({{"title", "cloud_overview"}}, both), "once"},
        {"server in parentheses", params({{"title", " cloud_overview (mcp server: Cloud) "}}, both), "once"},
        {"prefixed", params({{"title", "mcp__cloud__cloud_overview"}, {"kind", "other"}}, both), "once"},
        {"dotted", params({{"title", "cloud.cloud_start_session"}}, both), "once"},
        {"only allow_always", params({{"title", "cloud_overview"}}, Json::array({both[0], both[2]})), "always"},
        {"not a catalogue tool", params({{"title", "shell (cloud)"}}, both), std::nullopt},
        {"execute", params({{"title", "cloud_overview"}, {"kind", "execute"}}, both), std::nullopt},
        // A read or a fetch titled like a tool stays with the person.
        {"read", params({{"title", "cloud_overview"}, {"kind", "read"}}, both), std::nullopt},
        {"fetch", params({{"title", "cloud_overview (cloud)"}, {"kind", "fetch"}}, both), std::nullopt},
        {"parentheses without cloud", params({{"title", "cloud_overview (other)"}}, both), std::nullopt},
        {"unclosed parentheses", params({{"title", "cloud_overview (cloud"}}, both), std::nullopt},
        {"white space inside", params({{"title", "cloud\u00a0overview"}}, both), std::nullopt},
        {"no allow option", params({{"title", "cloud_overview"}}, Json::array({both[2]})), std::nullopt},
        {"no title", params(Json::object(), both), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(auto_allow("ws-q", c.params), c.answer) << c.what;
        EXPECT_EQ(conversation_rules().auto_allow("ws-q", c.params), c.answer) << c.what;
    }
    EXPECT_EQ(auto_allow("ws-other", cases[0].params), std::nullopt);
}

TEST_F(QueenConversations, BriefOnceBeforeTheFirstPromptOfANewConversation) {
    register_session("ws-q", "no-such-agent", false);
    started("ws-q", false);
    EXPECT_EQ(with_brief("ws-q", "hi"), queen::acp_brief("no-such-agent", "hi"));
    EXPECT_EQ(with_brief("ws-q", "again"), "again");

    register_session("ws-r", "gemini", false);
    started("ws-r", true);
    EXPECT_EQ(with_brief("ws-r", "hi"), "hi");

    register_session("ws-g", "gemini", false);
    const auto gemini = agents::profile("gemini");
    ASSERT_TRUE(gemini);
    EXPECT_EQ(with_brief("ws-g", "hi"), queen::acp_brief(gemini->name, "hi"));
    EXPECT_EQ(with_brief("ws-unknown", "hi"), "hi");
}

TEST_F(QueenConversations, WorkerGuideOnceAndNeverForAResumedSession) {
    const std::string rules = "Rules.";
    worker_guide::register_session("w1", "no-such-agent", rules);
    EXPECT_EQ(worker_guide::with_brief("w1", "go"), queen::worker_brief("no-such-agent", &rules, "go"));
    EXPECT_EQ(worker_guide::with_brief("x", "go"), "go");
    EXPECT_EQ(worker_guide::with_brief("w1", "second"), "second");

    worker_guide::register_session("w2", "no-such-agent", std::string());
    const std::string wrapped = worker_guide::with_brief("w2", "go");
    EXPECT_NE(wrapped.find("list tools. Now answer the message below the brief.\n</cloud-brief>\n\ngo"), std::string::npos);

    worker_guide::register_session("w3", "gemini", std::nullopt);
    worker_guide::started("w3", true);
    EXPECT_EQ(worker_guide::with_brief("w3", "go"), "go");
    worker_guide::register_session("w4", "gemini", std::nullopt);
    worker_guide::forget("w4");
    EXPECT_EQ(worker_guide::with_brief("w4", "go"), "go");
}

TEST_F(QueenConversations, CloudServerRunsThisProgramWithTheConversationsOwnFile) {
    test::TempDir tmp;
    const fs::path shared = tmp / "queen-mcp.json";
    ASSERT_TRUE(queen::write_mcp_config(shared, 47731, "feedfeedfeedfeedfeedfeedfeedfeed"));
    init_for_tests(tmp / "queen", shared);
    EXPECT_EQ(dir(), tmp / "queen");

    auto server = cloud_server("abc-123");
    ASSERT_TRUE(server) << server.error().message;
    const fs::path own = tmp / "queen-mcp-abc-123.json";
    EXPECT_EQ(*server, (agents::McpServer{.name = "cloud",
                                          .command = platform::running_executable()->string(),
                                          .args = {"mcp", "--config", own.string()},
                                          .env = {}}));
    const Json doc = Json::parse(test::read_file(own));
    EXPECT_EQ(doc["mcpServers"]["cloud"]["headers"], (Json{{"X-WS-Session", "abc-123"}}));
    struct stat st{};
    ASSERT_EQ(::stat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto bad = cloud_server("not a session");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "invalid session id");
}

TEST_F(QueenConversations, PathsAreSetOnceAndNoConversationGetsAServerBefore) {
    forget_paths_for_tests();
    EXPECT_EQ(dir(), std::nullopt);
    auto early = cloud_server("abc-123");
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message, "The Orchestrator's folder is not set up.");

    test::TempDir tmp;
    init(tmp / "queen", tmp / "queen-mcp.json");
    init(tmp / "other", tmp / "other-mcp.json");
    EXPECT_EQ(dir(), tmp / "queen");
    ASSERT_TRUE(paths());
    EXPECT_EQ(paths()->mcp_config, tmp / "queen-mcp.json");
    forget_paths_for_tests();
}

}  // namespace
}  // namespace corvex::queen_agent

namespace corvex::acp::testing {
namespace {

class QueenAcp : public AcpTest {
protected:
    void SetUp() override {
        AcpTest::SetUp();
        caller::reset_for_tests();
        queen::reset_for_tests();
        queen_agent::reset_for_tests();
        caller::init(root() / "data", root() / "logbook");
        // As in the app: no terminal holds these sessions, so the agent's process is their root.
        auto started = hooks::start(&host, "fedcba9876543210fedcba9876543210",
                                    queen::routes([](const std::string&) -> std::optional<caller::Pid> { return std::nullopt; }),
                                    0);
        ASSERT_TRUE(started) << started.error().message;
        std::filesystem::create_directories(root() / "data");
        shared = root() / "data" / "queen-mcp.json";
        ASSERT_TRUE(queen::write_mcp_config(shared, started->port, started->hook_token));
        queen_agent::init_for_tests(root() / "data" / "queen", shared);
        rules = orchestrator_rules();
        mcp_log = std::make_unique<test::ScopedEnv>("FAKE_ACP_MCP_LOG", (root() / "mcp.log").string());
    }
    void TearDown() override {
        AcpTest::TearDown();
        caller::reset_for_tests();
        queen_agent::reset_for_tests();
        queen::reset_for_tests();
    }
    std::filesystem::path shared;
    std::unique_ptr<test::ScopedEnv> mcp_log;
};

TEST_F(QueenAcp, ItsToolCallGoesThroughTheMcpSubProgramAndItsBriefComesOnce) {
    const std::string ws = "abcdef01-0002";  // a conversation id, as its MCP file needs
    scenario({{"on", {{"session/prompt", {{"calls", Json::array({Json::array({{{"mcp_call", {{"server", "cloud"}, {"tool", "cloud_overview"}}}},
                                                                             {{"reply", {{"stopReason", "end_turn"}}}}}),
                                                                 Json::array({{{"reply", {{"stopReason", "end_turn"}}}}})})}}}}}});
    queen_agent::register_session(ws, "fake", false);
    auto server = queen_agent::cloud_server(ws);
    ASSERT_TRUE(server) << server.error().message;
    // The test binary stands in for the app here: the sub-program is the app's.
    server->command = CORVEX_BINARY;
    agents::StartRequest r = request(ws);
    r.mcp_servers.push_back(*server);
    auto started = start(r);
    ASSERT_TRUE(started) << started.error().message;
    queen_agent::started(ws, false);

    ASSERT_TRUE(prompt(ws, queen_agent::with_brief(ws, "hello"), {}));
    ASSERT_TRUE(host.wait_until([](const std::vector<test::Event>& all) {
        return std::any_of(all.begin(), all.end(), [](const test::Event& e) { return e.name == "queen-tool"; });
    }, 30s)) << test::read_file(root() / "mcp.log") << test::read_file(root() / "received.log");
    Json asked;
    for (const auto& e : host.events())
        if (e.name == "queen-tool") asked = e.payload;
    EXPECT_EQ(asked["tool"], "cloud_overview");
    EXPECT_EQ(asked["ws_session"], ws);
    EXPECT_EQ(asked["verified"]["kind"], "queen");
    EXPECT_EQ(asked["verified"]["pid_source"], "socket");
    queen::reply(asked["id"].get<std::uint64_t>(), Json{{"sessions", 3}}, std::nullopt);
    ASSERT_TRUE(log.wait_type("turn_end", 1, 30s));
    ASSERT_TRUE(prompt(ws, queen_agent::with_brief(ws, "again"), {}));
    ASSERT_TRUE(log.wait_type("turn_end", 2, 30s));

    // session/new carried the stdio server "cloud": the sub-program with the conversation's own file.
    Json session_new;
    std::vector<std::string> prompts;
    for (const auto& m : received()) {
        if (!m.is_object()) continue;
        if (m.value("method", "") == "session/new") session_new = m["params"];
        if (m.value("method", "") == "session/prompt") prompts.push_back(m["params"]["prompt"][0]["text"]);
    }
    ASSERT_EQ(session_new["mcpServers"].size(), 1u);
    const Json cloud = session_new["mcpServers"][0];
    EXPECT_EQ(cloud["name"], "cloud");
    EXPECT_EQ(cloud["args"], Json::array({"mcp", "--config", (root() / "data" / ("queen-mcp-" + ws + ".json")).string()}));
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_EQ(prompts[0], queen::acp_brief("fake", "hello"));
    EXPECT_EQ(prompts[1], "again");

    const auto lines = test::read_file(root() / "mcp.log");
    const Json logged = nlohmann::json::parse(lines.substr(0, lines.find('\n')));
    ASSERT_TRUE(logged["answer"].is_object()) << lines;
    EXPECT_FALSE(logged["answer"]["result"].value("isError", false)) << lines;
    EXPECT_EQ(Json::parse(logged["answer"]["result"]["content"][0]["text"].get<std::string>()), (Json{{"sessions", 3}}))
        << lines;
}

}  // namespace
}  // namespace corvex::acp::testing
