// The three overlap commands through the dispatcher: arguments read as the
// front end writes them, the hints on the poller's own view, and the
// answers and refusals of the answer and page commands.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/command_modules.hpp"
#include "app/state_setup.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "landing/poller.hpp"
#include "support/fixtures.hpp"
#include "support/recording_host.hpp"

namespace corvex::landing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the overlap commands through a Dispatcher that holds the app's full command registry, with
// a status file in a temporary home as the data. The poller's view outlives a single call, so the
// fixture resets it before and after each test; landing_hotspots has hints to give once poll_once
// has read the file. The answer and page commands are checked for both their accepted form and the
// exact text of their refusals.
class OverlapCommands : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        testing::reset();
        fs::create_directories(app_data());
        test::write_file(app_data() / "queue/etc/corvex-host.toml",
                         "state_dir = \"" + (root() / "state").string() + "\"\n");
        // One project serves all the tests: src/routes.ts is a hotspot, and 3 and 7 conflict over
        // src/db.rs. Neither queue entry has a web_url, which the landing_open test relies on.
        test::write_file(
            root() / "state/status.json",
            Json{{"v", 1},
                 {"projects",
                  {{{"name", "web"},
                    {"queue",
                     {{{"number", 3}, {"state", "waiting"}, {"head_sha", "1a2b3c4"}},
                      {{"number", 7}, {"state", "waiting"}, {"head_sha", "9f8e7d6"}}}},
                    {"hotspots", {{{"path", "src/routes.ts"}, {"pattern", "route_table"}, {"writes", 14}}}},
                    {"claims", {{{"kind", "conflict"}, {"a", 3}, {"b", 7}, {"units", {"src/db.rs"}}}}}}}}}
                .dump());
        auto registry = std::make_shared<command::Registry>();
        app::register_all_commands(*registry);
        dispatcher = std::make_unique<command::Dispatcher>(registry, &host);
        dispatcher->manage(app::make_app_state({.data_dir = app_data()}));
    }
    void TearDown() override {
        // The dispatcher goes first, while the temporary home and the host it points to still
        // exist.
        dispatcher.reset();
        testing::reset();
        TempHomeTest::TearDown();
    }
    // Parsing alone would lose a repeated key, because the JSON object keeps one value per name.
    test::Answer call(const std::string& name, const std::string& args) {
        // As the front end sends it: the text kept, so a repeated key is seen.
        return test::invoke(*dispatcher, name, command::Payload(command::JsonText{.value = Json::parse(args), .text = args}), 30s);
    }
    // Declared before the dispatcher, which holds its address, so that it is destroyed after it.
    test::RecordingHost host;
    std::unique_ptr<command::Dispatcher> dispatcher;
};

TEST_F(OverlapCommands, HotspotsAnswerFromThePollersView) {
    // A work may be an object with named fields or an array read by position, here with the files
    // first and the project last.
    const std::string works = R"({"works":[{"project":"web","files":["src/routes.ts"]},[["src/db.rs"],null,3,"web"]]})";
    auto before = call("landing_hotspots", works);
    ASSERT_TRUE(before.value) << before.rejection;
    // The answer has one entry per work, in order, even when there is nothing to say.
    EXPECT_EQ(before.value->dump(), R"([{"hints":[]},{"hints":[]}])");  // no poll yet

    ASSERT_EQ(poll_once().outcome, Outcome::Changed);
    auto after = call("landing_hotspots", works);
    ASSERT_TRUE(after.value) << after.rejection;
    ASSERT_EQ(after.value->size(), 2u);
    EXPECT_EQ((*after.value)[0]["hints"][0]["why"], "it is a route table that many requests add to (changed 14 times)");
    // The second work carries 3, and the src/db.rs conflict is between 3 and 7, so the hint names
    // the other side.
    EXPECT_EQ((*after.value)[1]["hints"][0]["with"][0]["number"], 7);

    // Refused are a repeated key, a number in place of a work, and an array with five values where
    // the accepted one above has four.
    for (const char* bad : {R"({"works":[{"project":"web","project":"web"}]})", R"({"works":[5]})",
                            R"({"works":[[[],null,null,null,null]]})"}) {
        auto refused = call("landing_hotspots", bad);
        EXPECT_FALSE(refused.value) << bad;
        EXPECT_NE(refused.rejection.find("works"), std::string::npos) << refused.rejection;
    }
    EXPECT_NE(call("landing_hotspots", R"({"works":[5]})").rejection.find("struct Work"), std::string::npos);
}

TEST_F(OverlapCommands, AnswerAndOpenAnswerForReal) {
    auto answered = call("landing_answer", R"({"id":"landing-overlap-web-3-7","choice":"open-both"})");
    ASSERT_TRUE(answered.value) << answered.rejection;
    EXPECT_TRUE(answered.value->is_null());
    // The choice is checked against the numbers in the id: 9 is not part of 3-7.
    EXPECT_EQ(call("landing_answer", R"({"id":"landing-overlap-web-3-7","choice":"land-9-first"})").rejection,
              "This choice does not belong to this question.");
    EXPECT_FALSE(call("landing_answer", R"({"id":"landing-overlap-web-3-7","choice":5})").value);
    EXPECT_EQ(call("landing_open", R"({"id":"landing-overlap-web-3-7","number":3,"host":null})").rejection,
              "The Landing host gives no link for !3.");
    // A host name with a space is refused before any link is looked up for !3.
    EXPECT_EQ(call("landing_open", R"({"id":"landing-overlap-web-3-7","number":3,"host":"my host"})").rejection,
              "invalid host");
}

}  // namespace
}  // namespace corvex::landing
