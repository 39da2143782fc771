/*
 * Drives the janitor's commands by name through a real dispatcher, so argument parsing, the
 * janitor's work and the JSON answer are checked together. The fixture registers the app's
 * commands and gives the dispatcher an app state on the test's data folder; a test then prepares
 * the fake companion and its book, calls a command and reads the answer. Trouble with a machine is
 * reported inside the value, while malformed arguments reject the call.
 */
#include "hygiene/commands.hpp"

#include <gtest/gtest.h>

#include "app/command_modules.hpp"
#include "app/state_setup.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "hygiene/hygiene_fixture.hpp"
#include "hygiene/retire.hpp"
#include "support/recording_host.hpp"

namespace corvex::hygiene {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using test::invoke;
using test::json_payload;

class HygieneCommands : public test::HygieneTest {
protected:
    void SetUp() override {
        HygieneTest::SetUp();
        auto registry = std::make_shared<command::Registry>();
        app::register_all_commands(*registry);
        dispatcher = std::make_unique<command::Dispatcher>(registry, &host);
        dispatcher->manage(app::make_app_state({.data_dir = app_data()}));
    }
    void TearDown() override {
        // The dispatcher holds a pointer to host and a state on the test's data folder, so it goes
        // before the base class takes its own setup down.
        dispatcher.reset();
        HygieneTest::TearDown();
    }
    test::Answer call(const std::string& name, const Json& args) {
        return invoke(*dispatcher, name, json_payload(args.dump()), 30s);
    }

    test::RecordingHost host;
    std::unique_ptr<command::Dispatcher> dispatcher;
};

TEST_F(HygieneCommands, ClosingASessionRetiresItsWorkersOnThisComputer) {
    companion(true);
    const std::string role = "coder-s" + *session_tag("s-1");
    // Both workers carry the closed session's tag in their role, but wkr_late was last attached at
    // 2000, after the closedAt of 1000, so it stays.
    write_book(Json::array({worker("wkr_a", 10, role), worker("wkr_late", 2000, role)}));
    auto a = call("hygiene_retire_session",
                  Json{{"machine", nullptr}, {"session", "s-1"}, {"keep", Json::array()}, {"closedAt", 1000}});
    ASSERT_TRUE(a.value) << a.rejection;
    EXPECT_EQ((*a.value)["retired"], Json::array({"wkr_a"}));
    EXPECT_EQ((*a.value)["failed"], 0);
    EXPECT_TRUE((*a.value)["skipped"].is_null());
    EXPECT_TRUE((*a.value)["ms"].is_number_unsigned());
    EXPECT_EQ(retire_runs(), std::vector<std::string>{"wkr_a"});
}

TEST_F(HygieneCommands, MachineProblemsAreSkipsNotRejections) {
    // A session of blanks retires nothing, and that is an empty result without a skip note.
    auto blank = call("hygiene_retire_session", Json{{"session", "   "}, {"keep", Json::array()}});
    ASSERT_TRUE(blank.value) << blank.rejection;
    EXPECT_EQ((*blank.value)["retired"], Json::array());
    EXPECT_EQ((*blank.value)["failed"], 0);
    EXPECT_TRUE((*blank.value)["skipped"].is_null());
    auto bad = call("hygiene_retire_session", Json{{"machine", "-x"}, {"session", "s-1"}, {"keep", Json::array()}});
    ASSERT_TRUE(bad.value) << bad.rejection;
    EXPECT_EQ((*bad.value)["skipped"], "invalid host");
    EXPECT_EQ(call("hygiene_retire_session", Json{{"session", "s-1"}}).rejection,
              "invalid args `keep` for command `hygiene_retire_session`: command hygiene_retire_session missing "
              "required key keep");
    // One entry with a wrongly typed role rejects the whole call; it is not dropped from the list.
    EXPECT_EQ(call("hygiene_retire_session", Json{{"session", "s-1"}, {"keep", Json::array({Json{{"role", 3}}})}})
                  .rejection,
              "invalid args `keep` for command `hygiene_retire_session`: invalid type: integer `3`, expected a string");
}

TEST_F(HygieneCommands, APassAnswersItsCounters) {
    companion(true);
    // Last attached at 0, the worker is more than a day old by the real clock, which this command
    // goes by.
    write_book(Json::array({worker("wkr_a", 0)}));
    auto a = call("hygiene_tick", Json{{"machines", Json::array({Json{{"machine", "local"}, {"keep", Json::array()}},
                                                                Json{{"machine", "build-1"}}})},
                                       {"sessions", nullptr}});
    ASSERT_TRUE(a.value) << a.rejection;
    EXPECT_EQ((*a.value)["retired"], 1);
    EXPECT_EQ((*a.value)["orphans"], 0);
    // build-1 leaves out its keep list and is still accepted; it is skipped because the fixture's
    // runner reports every host as unreachable.
    EXPECT_EQ((*a.value)["skipped"], Json::array({"build-1: " + unreachable("build-1")}));
    EXPECT_TRUE(fs::exists(app_data() / "hygiene-pids.json"));
    EXPECT_EQ(call("hygiene_tick", Json::object()).rejection,
              "invalid args `machines` for command `hygiene_tick`: command hygiene_tick missing required key machines");
}

}  // namespace
}  // namespace corvex::hygiene
