// The team messaging commands through the real dispatcher with the fake
// companion: their main paths and refusals, and the person's text reaching
// the companion whole, never read by a shell.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/command_modules.hpp"
#include "app/state_setup.hpp"
#include "bus/directs.hpp"
#include "cloud/account_scope.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "companion/instance_channel.hpp"
#include "companion/instance_testing.hpp"
#include "gateway/context.hpp"
#include "gateway/testing.hpp"
#include "support/fake_corvex.hpp"
#include "support/fixtures.hpp"
#include "support/recording_host.hpp"

namespace corvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs team chat, sub-agent briefing, leases and member lists as named commands with JSON
// arguments, and checks either the value or the rejection that comes back. A test first scripts
// the fake companion with a scenario, then calls a command through the dispatcher, then reads the
// fake's recorded runs and requests to see what reached it. Tests that need the service start it
// after the scenario is set and reset the instance state before the first call. Texts and the
// project folder's name hold shell syntax, so a shell reading them would leave a "pwned" file
// behind.
class TeamCommands : public test::TempHomeTest {
protected:
    // The base set-up comes first because bin(), root() and home() depend on the temporary home.
    // All commands are registered and the app state is managed before a test can invoke anything.
    void SetUp() override {
        TempHomeTest::SetUp();
        fake = std::make_unique<test::FakeCorvex>(bin(), root());
        // The system profile sets PATH afresh for a login shell.
        test::write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"; export PATH\n");
        registry = std::make_shared<command::Registry>();
        app::register_all_commands(*registry);
        host.set_data_dir(app_data());
        dispatcher = std::make_unique<command::Dispatcher>(registry, &host);
        dispatcher->manage(app::make_app_state({.data_dir = app_data()}));
        // A folder whose name a shell would read as quotes, a command and a
        // second command.
        project = root() / "it's $(touch pwned-folder); x";
        fs::create_directories(project);
    }
    // Takes things down in the reverse order: the dispatcher goes while the fake companion and the
    // temporary home still exist.
    void TearDown() override {
        dispatcher.reset();
        fake.reset();
        TempHomeTest::TearDown();
    }
    test::Answer team_call(const std::string& name, const Json& args) {
        return test::invoke(*dispatcher, name, args, 60s);
    }
    // Success here means only that the command was not rejected: the returned document may itself
    // say "ok":false, as the chat refusals do. A rejection is recorded as a failure and gives a
    // null Json, so the test goes on to its next check instead of stopping.
    Json team_ok(const std::string& name, const Json& args) {
        auto a = team_call(name, args);
        EXPECT_TRUE(a.value) << name << ": " << a.rejection;
        return a.value.value_or(Json());
    }
    // The counterpart of team_ok: expects no value, prints an unexpected one, and returns the
    // rejection text for the caller to compare.
    std::string team_rejected(const std::string& name, const Json& args) {
        auto a = team_call(name, args);
        EXPECT_FALSE(a.value) << name << ": " << (a.value ? a.value->dump() : "");
        return a.rejection;
    }
    // A relative touch writes into the shell's working folder, so each folder a command might
    // plausibly run in is searched for both names: "pwned" from the texts and "pwned-folder" from
    // the project's own name.
    void no_shell_ran() {
        for (const auto& dir : {root(), home(), project, fake->data_dir()})
            for (const char* name : {"pwned", "pwned-folder"}) EXPECT_FALSE(fs::exists(dir / name)) << dir / name;
    }

    std::unique_ptr<test::FakeCorvex> fake;
    std::shared_ptr<command::Registry> registry;
    test::RecordingHost host;
    // Holds the address of host, so it is declared after it and is destroyed before it.
    std::unique_ptr<command::Dispatcher> dispatcher;
    fs::path project;
};

TEST_F(TeamCommands, TeamChatWithoutChatRoutesAndItsRefusals) {
    // The look-up starts the fake's service, which offers no chat route.
    EXPECT_EQ(team_ok("team_chat_offered", Json::object()).dump(), R"({"ok":true,"routes":[]})");
    // Comparing dump() pins the order of the keys as well as their values, here "ok" ahead of
    // "code". The kind is a valid one to read, so the answer is about the service and not about
    // the kind.
    EXPECT_EQ(team_ok("team_chat_get", {{"kind", "chat.messages"}}).dump(), R"({"ok":false,"code":"not_offered"})");
    // chat.read is a kind that team_chat_post takes, yet reading refuses it; "Chat.messages" shows
    // that case counts.
    for (const char* kind : {"chat.read", "chat.post", "chat.dm", "Chat.messages"})
        EXPECT_EQ(team_ok("team_chat_get", {{"kind", kind}})["error"], "Not a team chat route.") << kind;
    EXPECT_EQ(team_ok("team_chat_post", {{"kind", "chat.messages"}, {"body", 1}})["error"], "Not a team chat route.");
    for (const char* kind : {"POST", "Dm", "bus", ""})
        EXPECT_EQ(team_ok("team_chat_send_signed", {{"kind", kind}, {"body", Json::object()}}).dump(),
                  R"({"ok":false,"code":"refused","error":"Not a team message."})");
    // An argument of the wrong type is a rejection that names the argument, unlike a refused kind,
    // which comes back as an ordinary answer with "ok":false.
    EXPECT_NE(team_rejected("team_chat_send_signed", {{"kind", "post"}, {"body", "text"}}).find("body"),
              std::string::npos);
    EXPECT_NE(team_rejected("team_chat_get", {{"kind", "chat.messages"}, {"params", {1, 2}}}).find("params"),
              std::string::npos);
    // None of the calls above may have sent the service a chat request. The empty default covers
    // records that have no target.
    for (const Json& r : fake->requests())
        EXPECT_EQ(r.value("target", std::string()).find("chat"), std::string::npos) << r.dump();
}

TEST_F(TeamCommands, TeamChatThroughTheService) {
    const Json doc = {{"contract", "local-read/1"}, {"kind", "chat.messages"}, {"messages", Json::array()}};
    // Each route stands for one case: a read with a placeholder and parameters, a failing read
    // with its method in lower case, a post that needs a project and answers with an error
    // document, a post that is only listed, and one route outside chat.
    fake->scenario(
        {{"service",
          {{"routes",
            {{{"method", "GET"}, {"path", "/v1/local/chat/{id}/messages"}, {"kind", "chat.messages"},
              {"params", {"limit", "unread", "before"}}, {"status", 200}, {"json", doc}},
             {{"method", "get"}, {"path", "/v1/local/chat/channels"}, {"kind", "chat.channels"}, {"status", 500},
              {"json", {{"contract", "local-read/1"}}}},
             {{"method", "POST"}, {"path", "/v1/local/chat/read"}, {"kind", "chat.read"}, {"project", true},
              {"status", 200}, {"json", {{"contract", "local-read/1"}, {"kind", "error"},
                                         {"error", {{"code", "policy_denied"}, {"message", "Not here."}}}}}},
             {{"method", "POST"}, {"path", "/v1/local/chat/dm"}, {"kind", "chat.dm"}},
             {{"method", "GET"}, {"path", "/v1/local/bus"}, {"kind", "bus.list"}}}}}}});
    fake->start_service();
    instance::testing::reset();
    // Four of the five routes come back: bus.list is left out, and "get" keeps the spelling the
    // service gave it.
    EXPECT_EQ(team_ok("team_chat_offered", Json::object()).dump(),
              R"({"ok":true,"routes":[{"kind":"chat.messages","method":"GET"},{"kind":"chat.channels","method":"get"},)"
              R"({"kind":"chat.read","method":"POST"},{"kind":"chat.dm","method":"POST"}]})");
    // The id fills {id} as one path segment, so "c/1 x" becomes c%2F1%20x and its slash cannot
    // split the path. The number 50 and the boolean true are written as text in the query, and the
    // ampersand in "b&c" becomes %26 so that it does not start another parameter.
    const Json got = team_ok("team_chat_get", {{"kind", "chat.messages"}, {"id", "c/1 x"},
                                               {"params", {{"limit", 50}, {"unread", true}, {"before", "b&c"},
                                                           {"list", {1}}, {"other", "x"}, {"none", nullptr}}}});
    EXPECT_EQ(got.dump(), (Json{{"ok", true}, {"doc", doc}}.dump()));
    const auto reads = fake->requests_to("/v1/local/chat/c%2F1%20x/messages");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_NE(reads[0]["target"].get<std::string>().find("?limit=50&unread=true&before=b%26c"), std::string::npos)
        << reads[0]["target"];
    EXPECT_EQ(team_ok("team_chat_get", {{"kind", "chat.messages"}})["error"],
              "Corvex did not answer. Try again in a moment.");  // the placeholder cannot be filled
    // The lower-case "get" route is found and used, or the code would be not_offered. Status 500
    // with no error object in the document leaves the error text empty.
    EXPECT_EQ(team_ok("team_chat_get", {{"kind", "chat.channels"}}).dump(),
              R"({"ok":false,"code":"refused","error":""})");
    EXPECT_EQ(team_ok("team_chat_post", {{"kind", "chat.read"}, {"body", {{"channel", "c"}}}}).dump(),
              R"({"ok":false,"code":"not_offered"})");  // the route needs a project
    // With project_root in the body the route can be used. It answers with status 200, so the
    // refusal is recognised by the document's kind "error", and its code and message are handed
    // on.
    EXPECT_EQ(team_ok("team_chat_post", {{"kind", "chat.read"}, {"body", {{"project_root", "/p"}}}}).dump(),
              R"({"ok":false,"code":"policy_denied","error":"Not here.","policy":{}})");
}

TEST_F(TeamCommands, BriefOnTheCommandLineHandsTheTaskOverWhole) {
    // Matched by prefix because the real call goes on with the project folder, --json and the
    // arguments document.
    fake->scenario({{"cli",
                     {{{"args", {"call", "ctx_agent"}}, {"match", "prefix"}, {"stdout", "  {\"briefed\": true}\n"}}}}});
    const std::string task = "fix it's \"quote\" $(touch pwned) ; touch pwned `touch pwned`";
    // The spaces and line break around the task are trimmed before it is sent, while everything
    // inside stays. The printed answer is trimmed too, and returned both as text and parsed as
    // "pack".
    const Json got = team_ok("bus_agent_brief", {{"cwd", project.string()}, {"task", "  " + task + "\n"}, {"budget", 200}});
    EXPECT_EQ(got.dump(), R"({"via":"cli","text":"{\"briefed\": true}","pack":{"briefed":true}})");
    std::vector<std::vector<std::string>> runs;
    // The fake records its other runs as well, so only those that begin with "call" are kept.
    for (auto& run : fake->runs())
        if (!run.empty() && run[0] == "call") runs.push_back(run);
    ASSERT_EQ(runs.size(), 1u);
    // The folder and the JSON document are each a single argument, equal to the last byte. The
    // budget 200 travels as the string "200" under "priority".
    EXPECT_EQ(runs[0], (std::vector<std::string>{"call", "ctx_agent", "--project-root", project.string(), "--json",
                                                 Json{{"action", "brief"}, {"message", task}, {"priority", "200"}}.dump()}));
    no_shell_ran();
    for (const auto& [cwd, sentence] : std::vector<std::pair<std::string, std::string>>{
             {"", "No project folder for this agent."},
             {(root() / "missing").string(), "No project folder for this agent."}})
        EXPECT_EQ(team_rejected("bus_agent_brief", {{"cwd", cwd}, {"task", "x"}}), sentence);
    EXPECT_EQ(team_rejected("bus_agent_brief", {{"cwd", project.string()}, {"task", " \n "}}),
              "Say what the sub-agent is to do (up to 4000 characters).");
    std::string wide;
    // Each euro sign takes three bytes in UTF-8, so the text is 12,000 bytes but 4000 characters.
    // It is accepted, and one more "x" is refused: the limit counts characters.
    for (int i = 0; i < 4000; ++i) wide += "\u20ac";
    // A budget of 20001 does not reject the brief; the message is sent without a priority.
    team_ok("bus_agent_brief", {{"cwd", project.string()}, {"task", wide}, {"budget", 20001}});
    EXPECT_EQ(Json::parse(fake->runs().back().back()).dump(), (Json{{"action", "brief"}, {"message", wide}}.dump()));
    EXPECT_EQ(team_rejected("bus_agent_brief", {{"cwd", project.string()}, {"task", wide + "x"}}),
              "Say what the sub-agent is to do (up to 4000 characters).");
    fake->scenario({{"cli", {{{"args", {"call", "ctx_agent"}}, {"match", "prefix"}, {"stdout", "refused: no budget\n"}}}}});
    // Plain words instead of a JSON document are a rejection in the companion's own words, with
    // the line break trimmed and the first letter made a capital.
    EXPECT_EQ(team_rejected("bus_agent_brief", {{"cwd", project.string()}, {"task", "x"}}), "Refused: no budget");
}

// The companion's error documents, whole or cut at the error line's limit,
// reach the person as a sentence that keeps their message.
TEST_F(TeamCommands, BriefSaysTheCompanionsErrorDocumentInWords) {
    const std::string cut_message(300, 'x');
    // This lead is 21 characters long. With the error line cut at 240, 219 of the 300 x's remain,
    // followed by an ellipsis and the full stop. The closing quote and the code are cut off, so
    // the message must be recovered from JSON that no longer parses.
    constexpr std::string_view kCutLead = R"({"error":{"message":")";
    struct Case {
        Json cli;
        std::string said;
    };
    // The wording depends on what the document holds: message and code, message alone, code alone,
    // or neither. A message's own full stop is dropped before the code is added, so "too small."
    // becomes "too small (invalid_argument).".
    const std::vector<Case> cases = {
        {{{"stdout", R"({"ok":false,"error":{"code":"invalid_argument","message":"The budget is too small."}})"},
          {"exit", 1}},
         "Corvex did not brief the sub-agent: The budget is too small (invalid_argument)."},
        {{{"stderr", R"({"error":"no agent runs in this project"})"}, {"exit", 2}},
         "Corvex did not brief the sub-agent: no agent runs in this project."},
        {{{"stderr", std::string(kCutLead) + cut_message + R"(","code":"too_long"}})"}, {"exit", 1}},
         "Corvex did not brief the sub-agent: " + std::string(240 - kCutLead.size(), 'x') + "\u2026."},
        {{{"stdout", R"({"error":{"code":"not_ready"}})"}, {"exit", 1}},
         "Corvex did not brief the sub-agent (it answered not_ready)."},
        {{{"stdout", R"({"error":{"detail":[1,2]}})"}, {"exit", 1}},
         "Corvex did not brief the sub-agent; its answer could not be read."},
        // An error document printed as the tool's answer is no brief either.
        {{{"stdout", R"({"ok":false,"error":{"code":"forbidden","message":"Briefs are off for this team."}})"}},
         "Corvex did not brief the sub-agent: Briefs are off for this team (forbidden)."},
        // A sentence stays the companion's own.
        {{{"stderr", "cor-vex: the project is not linked\n"}, {"exit", 1}}, "cor-vex: the project is not linked"},
    };
    for (const auto& c : cases) {
        // The case holds only the output and exit code; the copy adds which call it answers, and
        // each round scripts the fake anew.
        Json entry = c.cli;
        entry["args"] = {"call", "ctx_agent"};
        entry["match"] = "prefix";
        fake->scenario({{"cli", {entry}}});
        EXPECT_EQ(team_rejected("bus_agent_brief", {{"cwd", project.string()}, {"task", "x"}}), c.said) << c.cli.dump();
    }
}

TEST_F(TeamCommands, ALandedToolCallerPassesTheFolderWhole) {
    fake->scenario({{"cli", {{{"args", {"call", "ctx_control"}}, {"match", "prefix"}, {"stdout", "pinned\n"}}}}});
    // Calls the function directly, without the dispatcher. The arguments have the same layout as a
    // brief's, so index 3 is the folder and index 5 the JSON document.
    auto done = context::control(project, "pin", "src/a'; $(touch pwned).cpp", std::nullopt, std::nullopt);
    ASSERT_TRUE(done) << done.error().message;
    std::vector<std::vector<std::string>> runs;
    for (auto& run : fake->runs())
        if (!run.empty() && run[0] == "call") runs.push_back(run);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0][3], project.string());
    EXPECT_EQ(Json::parse(runs[0][5])["target"], "src/a'; $(touch pwned).cpp");
    no_shell_ran();
}

TEST_F(TeamCommands, LeaseAndMemberCommandsConvertAndAnswer) {
    EXPECT_NE(team_rejected("bus_lease_claim",
                            {{"projectRoot", project.string()}, {"kind", "path"}, {"resource", "a"}, {"minutes", -1}})
                  .find("minutes"),
              std::string::npos);
    EXPECT_NE(team_rejected("bus_lease_claim",
                            {{"projectRoot", project.string()}, {"kind", "path"}, {"resource", "a"}, {"minutes", 2.5}})
                  .find("minutes"),
              std::string::npos);
    // An owner that starts with a dash would look like another option after --agent, so it is
    // refused.
    EXPECT_EQ(team_rejected("bus_lease_release", {{"owner", "-x"}, {"lease", "l"}}),
              "That lease cannot be named to Corvex.");
    fake->scenario({{"cli",
                     {{{"args", {"bus", "release", "--json", "--agent", "a", "--lease", "l"}},
                       {"json", {{"kind", "bus.release"}, {"released", false}}}}}}});
    // The answer is the bare "released" value of the companion's document; false is a valid answer
    // and not a rejection.
    EXPECT_EQ(team_ok("bus_lease_release", {{"owner", "a"}, {"lease", "l"}}), Json(false));
    EXPECT_EQ(team_ok("members_list", Json::object()).dump(),
              R"({"ok":true,"available":false,"code":null,"members":[]})");
    EXPECT_EQ(team_ok("bus_diaries", Json::object())["ok"], true);
    EXPECT_EQ(team_ok("direct_messages", Json::object()), Json::array());
    EXPECT_EQ(team_ok("needs_you_items", {{"hosts", nullptr}}).dump(), R"({"ok":true,"items":[],"reasons":{}})");
}

TEST_F(TeamCommands, MembersWithoutAServiceSayNoServiceAndKeepIt) {
    const Json members_doc = {{"contract", "local-read/1"}, {"kind", "cloud.members.list"}, {"items", {{{"id", "u1"}}}}};
    // A command line that would answer: it must not be asked.
    const Json cli = {{{"args", {"serve", "--daemon"}}, {"builtin", true}, {"fail", true}},
                      {{"args", {"cloud", "members", "list", "--json"}}, {"json", members_doc}}};
    const struct {
        const char* why;
        bool held;  // the person holds the service stopped
        int starts;  // tries to start it
    } rows[] = {
        {"the service does not start", false, 1},
        {"the service is held stopped", true, 0},
    };
    // Both rows must give the same answer for different reasons. Starts are counted as a
    // difference because the fake's record runs on from row to row, while the members command line
    // must stay at zero throughout.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        instance::testing::reset();
        account_scope::advance();  // nothing kept from the row before
        fake->scenario({{"cli", cli}});
        instance::set_held(r.held);
        const int before = fake->count({"serve", "--daemon"});
        const Json got = team_ok("members_list", Json::object());
        instance::set_held(false);
        EXPECT_EQ(got.dump(), R"({"ok":true,"available":false,"code":"no_service","members":[]})");
        EXPECT_EQ(fake->count({"serve", "--daemon"}) - before, r.starts);
        EXPECT_EQ(fake->count({"cloud", "members", "list", "--json"}), 0);
    }
    // Once the service runs, the missing service is still the answer for its
    // lifetime; an account switch reads afresh and reaches the service.
    fake->scenario({{"cli", cli},
                    {"service",
                     {{"routes",
                       {{{"method", "GET"}, {"path", "/v1/local/members"}, {"kind", "cloud.members.list"},
                         {"status", 200}, {"json", members_doc}}}}}}});
    fake->start_service();
    // Resetting the instance state does not drop the kept members answer: the next call still says
    // no_service and sends no request. Only account_scope::advance() makes the list be read again.
    instance::testing::reset();
    EXPECT_EQ(team_ok("members_list", Json::object())["code"], "no_service");
    EXPECT_TRUE(fake->requests_to("/v1/local/members").empty());
    account_scope::advance();
    // The service gave only an id, so the name is filled in as null and "you" as false.
    EXPECT_EQ(team_ok("members_list", Json::object()).dump(),
              R"({"ok":true,"available":true,"members":[{"id":"u1","name":null,"you":false}]})");
    EXPECT_EQ(fake->requests_to("/v1/local/members").size(), 1u);
    EXPECT_EQ(fake->count({"cloud", "members", "list", "--json"}), 0);
}

}  // namespace
}  // namespace corvex
