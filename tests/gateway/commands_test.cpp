// The context and intel commands through the real dispatcher: each answers
// for real, converts its arguments, and rejects with its operation's
// sentence.
#include "gateway/commands.hpp"

#include <gtest/gtest.h>

#include "app/command_modules.hpp"
#include "app/state_setup.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "gateway_fixture.hpp"
#include "support/recording_host.hpp"

namespace corvex::gateway {
namespace {

namespace fs = std::filesystem;
using test::invoke;
using test::json_payload;

// Runs commands through a dispatcher that holds the app's full registry and state kept under the
// test's own data folder. The dispatcher is given a pointer to m_host, so m_host is declared first
// and destroyed last.
class GatewayCommands : public test::GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        auto registry = std::make_shared<command::Registry>();
        app::register_all_commands(*registry);
        m_dispatcher = std::make_unique<command::Dispatcher>(registry, &m_host);
        m_dispatcher->manage(app::make_app_state({.data_dir = app_data()}));
    }
    void TearDown() override {
        // The dispatcher and the state it manages go away before the base fixture takes down what
        // they were built on.
        m_dispatcher.reset();
        GatewayTest::TearDown();
    }
    test::Answer call(const std::string& name, const Json& args) {
        // Arguments travel as JSON text, so a test also covers the conversion from payload to
        // typed values.
        return invoke(*m_dispatcher, name, json_payload(args.dump()));
    }

private:
    test::RecordingHost m_host;
    std::unique_ptr<command::Dispatcher> m_dispatcher;
};

// With neither a service nor a program, every row has to be answered from the command's own checks
// and fallbacks. Some commands report the problem as a value with "state" or "available", others
// reject, and the table fixes which does which.
TEST_F(GatewayCommands, EveryCommandAnswersForReal) {
    service_down();
    fs::remove(fake->program());
    const std::string cwd = project.string();
    struct Case {
        const char* name;
        Json args;
        const char* answer;  // compact JSON, or the rejection when it begins with "!"
    };
    // Answers are compared as text, so key order counts too: intel_caps has "service" before
    // "local_read". An id such as "a b" is malformed because of the space, and the number 0
    // converts well but belongs to no task with a checkout.
    const Case cases[] = {
        {"context_session", {{"id", "a b"}}, R"({"state":"error","via":null,"why":"This session has no Corvex session id."})"},
        {"context_cost", {{"id", "s"}},
         R"({"state":"unsupported","why":"Corvex is not installed on this computer."})"},
        {"context_receipts", {{"ids", {"a b"}}}, "[]"},
        {"context_overlays", {{"cwd", ""}}, R"({"state":"error","via":null,"why":"No project folder for this session."})"},
        {"context_checkpoints", {{"cwd", ""}}, R"({"state":"error","via":null,"why":"No project folder for this session."})"},
        {"context_task_trace", {{"cwd", cwd}, {"number", 0}},
         R"({"state":"error","via":null,"why":"This task has no checkout on this computer."})"},
        {"context_checkpoint", {{"cwd", cwd}, {"action", "merge"}, {"gitRef", nullptr}}, "!unknown action merge"},
        {"context_control", {{"cwd", cwd}, {"action", "set_view"}, {"target", "a"}, {"value", "Map"}},
         "!Pick one of Corvex's views."},
        {"intel_caps", Json::object(),
         R"({"service":false,"local_read":false,"version":null,"tools":null,"knowledge":{},"policies":false,)"
         R"("policy_layers":false,"providers":false,"provider_check":false})"},
        {"intel_enforced_policy", Json::object(), R"({"available":false})"},
        {"intel_read", {{"cwd", cwd}, {"tool", "ctx_search"}, {"args", nullptr}}, "!ctx_search  is not a reading call."},
        {"intel_providers", {{"cwd", ""}}, R"({"available":false,"why":"The project folder is missing."})"},
        {"intel_policies", {{"cwd", cwd}},
         R"({"available":false,"why":"Corvex on this host does not list its policies to the app yet.","code":"not_offered"})"},
        {"intel_knowledge", {{"cwd", cwd}, {"verb", "forget"}, {"args", Json::object()}}, "!Unknown knowledge action: forget"},
        {"intel_provider_check", {{"cwd", cwd}, {"id", "a b"}}, "!Not a provider: a b"},
        {"intel_provider_connect", {{"cwd", cwd}, {"id", "github"}, {"pairs", Json::array()}}, "!No setting to save."},
    };
    for (const auto& c : cases) {
        auto a = call(c.name, c.args);
        // Stops at the first command that gives no answer at all, since the lines below need
        // either a value or a rejection.
        ASSERT_TRUE(a.answered) << c.name;
        // JSON text cannot begin with "!", so the mark keeps a rejection from being mistaken for a
        // value.
        const std::string shown = a.value ? a.value->dump() : "!" + a.rejection;
        EXPECT_EQ(shown, c.answer) << c.name;
    }
}

TEST_F(GatewayCommands, ArgumentsAreConvertedBeforeAnyWork) {
    struct Case {
        const char* name;
        Json args;
        const char* rejection;
    };
    // The rows cover a negative number for an unsigned field, a missing key, a pair with one
    // element and a pair whose second element is no string. A missing "args" fails here, whereas
    // the null "args" in the test above converts and gets as far as the check of the tool's name.
    // The folder /x plays no part, as conversion fails first.
    const Case cases[] = {
        {"context_task_trace", {{"cwd", "/x"}, {"number", -1}},
         "invalid args `number` for command `context_task_trace`: invalid value: integer `-1`, expected u64"},
        {"intel_read", {{"cwd", "/x"}, {"tool", "t"}}, "invalid args `args` for command `intel_read`: command intel_read missing required key args"},
        {"intel_provider_connect", {{"cwd", "/x"}, {"id", "github"}, {"pairs", Json::array({Json::array({"GITHUB_TOKEN"})})}},
         "invalid args `pairs` for command `intel_provider_connect`: invalid length 1, expected a tuple of size 2"},
        {"intel_provider_connect", {{"cwd", "/x"}, {"id", "github"}, {"pairs", Json::array({Json::array({"A", 1})})}},
         "invalid args `pairs` for command `intel_provider_connect`: invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.name, c.args).rejection, c.rejection) << c.name;
    // An empty log shows that no row got as far as the fake companion.
    EXPECT_TRUE(fake->log().empty());
}

TEST_F(GatewayCommands, ConnectPassesThePairsInOrder) {
    // The capabilities have to list the provider "check" verb, and the fake answers that command
    // with connected false. The scenario is set before the service starts.
    fake->scenario({{"service", {{"capabilities", caps(Json::array(), {{"commands", {{"provider", {"check"}}}}})}}},
                    {"cli",
                     {{{"args", {"provider", "check", "jira", "--json", "--stdin"}}, {"json", {{"connected", false}}}}}}});
    fake->start_service();
    // The third pair has an empty value, to show that such a setting is left out of what is sent.
    auto a = call("intel_provider_connect",
                  {{"cwd", project.string()}, {"id", "jira"}, {"pairs", Json::array({Json::array({"JIRA_TOKEN", "t"}), Json::array({"JIRA_URL", "u"}),
                                          Json::array({"JIRA_PROJECT", ""})})}});
    ASSERT_TRUE(a.value) << a.rejection;
    // A check that does not connect is still a normal answer: nothing is stored, and the check's
    // own document is passed on inside it.
    EXPECT_EQ(a.value->dump(), R"({"stored":false,"check":{"connected":false}})");
    // The values go in through standard input, one NAME=value per line in the order given, and not
    // as arguments. Two of the three pairs arrive, since JIRA_PROJECT was empty.
    EXPECT_EQ(fake->run_entries().back()["stdin"], "JIRA_TOKEN=t\nJIRA_URL=u\n");
}

}  // namespace
}  // namespace corvex::gateway
