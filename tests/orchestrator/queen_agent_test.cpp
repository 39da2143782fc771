// The approval gate and its cards (shown, answered, declined, lapsed, and
// reached through the session commands), the card summary, and the guard's
// path resolution over real links.
#include "orchestrator/queen_agent.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include <nlohmann/json.hpp>

#include "agents/neighbours.hpp"
#include "app/command_modules.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "orchestrator/queen.hpp"
#include "support/event_host.hpp"
#include "support/fixtures.hpp"

namespace corvex::queen_agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Gate : public ::testing::Test {
protected:
    void SetUp() override {
        reset_for_tests();
        queen::reset_for_tests();
    }
    void TearDown() override {
        deny_open("q1");
        deny_open("q2");
        reset_for_tests();
        queen::reset_for_tests();
    }
    std::future<std::optional<std::string>> ask(std::string session, std::string tool, Json args = Json::object()) {
        return std::async(std::launch::async, [=, this] { return gate(&host, session, tool, args); });
    }
    // The `n`th event named `name`, once emitted.
    Json gate_event(const std::string& name, std::size_t n = 1) {
        EXPECT_TRUE(host.wait_until([&](const std::vector<test::Event>& events) {
            return static_cast<std::size_t>(std::count_if(events.begin(), events.end(),
                                                          [&](const auto& e) { return e.name == name; })) >= n;
        }));
        std::size_t seen = 0;
        for (const auto& e : host.events())
            if (e.name == name && ++seen == n) return e.payload;
        return Json();
    }
    test::EventHost host;
};

TEST_F(Gate, WhoPassesWithoutTheFrontEnd) {
    // Nobody registered: any Orchestrator call passes.
    EXPECT_EQ(gate(&host, "cc1", "cloud_post", Json::object()), std::nullopt);
    register_session("q1", "agent-a", true);
    // Someone registered: an unregistered caller must be a Claude Code Orchestrator.
    EXPECT_EQ(gate(&host, "cc1", "cloud_post", Json::object()), std::string(kNotOurs));
    register_claude("cc1");
    EXPECT_EQ(gate(&host, "cc1", "cloud_post", Json::object()), std::nullopt);
    EXPECT_EQ(gate(&host, "q1", "cloud_status", Json::object()), std::nullopt);
    EXPECT_EQ(gate(&host, "q1", "cloud_message_session", Json{{"answers", {{"a", 1}}}}), std::nullopt);
    register_session("q2", "agent-a", false);
    EXPECT_EQ(gate(&host, "q2", "cloud_request_secret", Json::object()), std::nullopt);
    EXPECT_TRUE(host.events().empty());
    forget("q2");
    EXPECT_FALSE(reg("q2"));
}

TEST_F(Gate, ACardIsShownAndAnsweredOnceByItsOwnSession) {
    register_session("q1", "agent-a", true);
    auto call = ask("q1", "cloud_close_session", Json{{"name", "build"}, {"prompt", std::string(300, 'p')}});
    const Json card = gate_event("agent-event");
    const std::string detail = "build · " + std::string(199, 'p') + "…";
    EXPECT_EQ(nlohmann::json::parse(card.dump()),
              nlohmann::json({{"ws_session", "q1"},
                    {"agent_session_id", nullptr},
                    {"agent", "agent-a"},
                    {"driver", "acp"},
                    {"event",
                     {{"type", "needs_permission"},
                      {"request_id", "cloud-gate-1"},
                      {"tool", "cloud_close_session"},
                      {"detail", detail},
                      {"input", {{"name", "build"}, {"prompt", std::string(300, 'p')}}},
                      {"options",
                       {{{"id", "allow"}, {"label", "Allow"}, {"kind", "allow_once"}},
                        {{"id", "deny"}, {"label", "Deny"}, {"kind", "reject_once"}}}}}},
                    {"raw", {{"cloud_gate", "cloud_close_session"}}}}));
    EXPECT_EQ(answer("q2", "cloud-gate-1", "allow"), Answer::AlreadyAnswered);  // another session's card stays open
    EXPECT_EQ(open_cards(), 1u);
    EXPECT_EQ(answer("q1", "perm-7", "allow"), Answer::NotACard);
    EXPECT_EQ(answer("q1", "cloud-gate-1", "allow"), Answer::Answered);
    EXPECT_EQ(call.get(), std::nullopt);
    EXPECT_EQ(answer("q1", "cloud-gate-1", "allow"), Answer::AlreadyAnswered);

    auto refused = ask("q1", "cloud_post");
    EXPECT_EQ(gate_event("agent-event", 2)["event"]["request_id"], "cloud-gate-2");
    EXPECT_EQ(answer("q1", "cloud-gate-2", "Allow"), Answer::Answered);  // any other option declines
    EXPECT_EQ(refused.get(), std::string(kDeclined));
}

TEST_F(Gate, PreApprovalSkipsTheCardAndSilenceOrLapseLeadOnward) {
    register_session("q1", "agent-a", true);
    auto call = ask("q1", "cloud_start_session", Json{{"folder", "api"}});
    Json q = gate_event("queen-permit");
    EXPECT_EQ(q["tool"], "cloud_start_session");
    EXPECT_EQ(q["ws_session"], "q1");
    queen::reply(q["id"].get<std::uint64_t>(), Json{{"allow", true}}, std::nullopt);
    EXPECT_EQ(call.get(), std::nullopt);

    // The front end says no: a card follows; nobody answers it in time.
    set_card_limit(50ms);
    auto lapsing = ask("q1", "cloud_message_session", Json{{"answers", nullptr}});
    q = gate_event("queen-permit", 2);
    queen::reply(q["id"].get<std::uint64_t>(), Json{{"allow", 1}}, std::nullopt);
    EXPECT_EQ(lapsing.get(), std::string(kLapsed));
    EXPECT_EQ(gate_event("agent-event")["event"]["tool"], "cloud_message_session");
    EXPECT_EQ(open_cards(), 0u);
}

TEST_F(Gate, CancellingTheTurnDeclinesEveryOpenCardOfTheSessionThroughTheCommands) {
    register_session("q1", "agent-a", true);
    register_session("q2", "agent-a", true);
    auto registry = std::make_shared<command::Registry>();
    app::register_all_commands(*registry);
    command::Dispatcher dispatcher(registry, &host);
    auto run = [&](const std::string& name, Json args) {
        std::promise<Result<Json>> done;
        EXPECT_TRUE(dispatcher.dispatch(name, std::move(args), [&](Result<Json> r) { done.set_value(std::move(r)); }));
        return done.get_future().get();
    };

    auto first = ask("q1", "cloud_post");
    auto second = ask("q1", "cloud_task_decide");
    auto other = ask("q2", "cloud_post");
    gate_event("agent-event", 3);
    const Json cards[] = {gate_event("agent-event", 1), gate_event("agent-event", 2), gate_event("agent-event", 3)};
    std::string other_id;
    for (const auto& c : cards)
        if (c["ws_session"] == "q2") other_id = c["event"]["request_id"];
    // agent_respond settles the other session's card with the person's choice.
    auto answered = run("agent_respond", Json{{"id", "q2"}, {"requestId", other_id}, {"optionId", "allow"}});
    EXPECT_TRUE(answered) << answered.error().message;
    EXPECT_EQ(other.get(), std::nullopt);
    // agent_cancel declines both cards of q1 (the session has no running agent to cancel besides).
    (void)run("agent_cancel", Json{{"id", "q1"}});
    EXPECT_EQ(first.get(), std::string(kDeclined));
    EXPECT_EQ(second.get(), std::string(kDeclined));
    auto late = run("agent_respond", Json{{"id", "q1"}, {"requestId", "cloud-gate-1"}, {"optionId", "allow"}});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, kAlreadyAnswered);
}

// What an "Always allow" grants among the app's tools, read from the
// suggestions it sends back: exactly what their rules and mode name.
TEST(QueenAgentGrants, ReadFromTheSuggestionsAndNoMore) {
    auto rule = [](const char* tool, const char* behavior = "allow", const char* where = "localSettings",
                   const char* content = nullptr, const char* type = "addRules") {
        Json r{{"toolName", tool}};
        if (content) r["ruleContent"] = content;
        return Json{{"type", type}, {"rules", Json::array({r})}, {"behavior", behavior}, {"destination", where}};
    };
    auto mode = [](const char* m, const char* where) { return Json{{"type", "setMode"}, {"mode", m}, {"destination", where}}; };
    struct Case {
        const char* what;
        Json suggestions;
        std::vector<Grant> grants;
    };
    const std::vector<Case> cases = {
        {"one tool, saved", Json::array({rule("mcp__cloud__cloud_close_session")}),
         {{.tool = "cloud_close_session", .lasting = true}}},
        {"one tool, this conversation", Json::array({rule("mcp__cloud__cloud_post", "allow", "session")}),
         {{.tool = "cloud_post", .lasting = false}}},
        {"replacing rules", Json::array({rule("mcp__cloud__cloud_post", "allow", "userSettings", nullptr, "replaceRules")}),
         {{.tool = "cloud_post", .lasting = true}}},
        {"the whole server", Json::array({rule("mcp__cloud"), rule("mcp__cloud__*", "allow", "session")}),
         {{.tool = "*", .lasting = true}, {.tool = "*", .lasting = false}}},
        {"bypassing permissions", Json::array({mode("bypassPermissions", "session")}), {{.tool = "*", .lasting = false}}},
        {"another mode", Json::array({mode("acceptEdits", "session"), mode("plan", "session")}), {}},
        {"another tool", Json::array({rule("Bash"), rule("mcp__other__cloud_post"), rule("mcp__cloud__")}), {}},
        {"a rule with content", Json::array({rule("mcp__cloud__cloud_close_session", "allow", "session", "Prod")}), {}},
        {"deny and ask rules", Json::array({rule("mcp__cloud__cloud_post", "deny"), rule("mcp__cloud__cloud_post", "ask")}), {}},
        {"removing rules", Json::array({rule("mcp__cloud__cloud_post", "allow", "session", nullptr, "removeRules")}), {}},
        {"directories", Json::array({{{"type", "addDirectories"}, {"directories", {"/"}}, {"destination", "session"}}}), {}},
        {"not a list", Json{{"type", "setMode"}, {"mode", "bypassPermissions"}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(grants_of(c.suggestions), c.grants);
    }
}

TEST(QueenAgentSummary, PiecesInOrderTrimmedFirstLineAndCut) {
    const std::string long_line = std::string(199, 'a') + "éz";  // 201 scalar values
    std::string two_hundred;  // 200 scalar values, 400 bytes: kept whole
    for (int i = 0; i < 200; ++i) two_hundred += "é";
    struct Case {
        Json args;
        std::string detail;
    } cases[] = {
        {Json{{"text", "  last "}, {"name", "first\r\nsecond"}, {"cwd", " "}, {"role", 3}}, "first · last"},
        {Json{{"prompt", long_line}}, std::string(199, 'a') + "…"},
        {Json{{"title", two_hundred}}, two_hundred},
        {Json{{"other", "x"}}, ""},
        {Json::array({"name"}), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(summary(c.args), c.detail) << c.args.dump();
}

class Resolved : public test::TempHomeTest {};

TEST_F(Resolved, LinksAreFollowedWhereTheyStandAndOnlyTheMissingTailIsText) {
    const fs::path top = fs::canonical(root());
    fs::create_directories(top / "real" / "sub");
    test::write_file(top / "real" / "sub" / "file", "x");
    fs::create_directories(top / "base");
    fs::create_directory_symlink(top / "real" / "sub", top / "base" / "link");
    fs::create_symlink("loop-b", top / "base" / "loop-a");
    fs::create_symlink("loop-a", top / "base" / "loop-b");
    struct Case {
        std::string path;
        fs::path want;
    } cases[] = {
        {"link/file", top / "real" / "sub" / "file"},
        // The kernel takes ".." from the link's real place, not from the text before it.
        {"link/../guarded", top / "real" / "guarded"},
        {"link/new/deeper", top / "real" / "sub" / "new" / "deeper"},
        {"./link/./file", top / "real" / "sub" / "file"},
        {"loop-a/x", top / "base" / "loop-a" / "x"},
        {"missing/../x", top / "base" / "x"},
        {"/../../etc", "/etc"},
        {"../real/sub/file", top / "real" / "sub" / "file"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolved(top / "base", c.path), c.want) << c.path;
}

}  // namespace
}  // namespace corvex::queen_agent
