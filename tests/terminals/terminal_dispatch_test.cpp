// The terminal commands end to end: through the dispatcher, on the terminal
// registry of the application state.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "callers/registry.hpp"
#include "app/command_modules.hpp"
#include "app/state_setup.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "pty/pty.hpp"
#include "rights/starts.hpp"
#include "support/event_host.hpp"
#include "support/fixtures.hpp"
#include "support/recording_host.hpp"
#include "support/registrations.hpp"

namespace corvex::terminals {
namespace {

// Each test gets the full command registry and a fresh application state over a temporary data
// folder. The dispatcher and the test share that one state, so a test can prepare it directly, act
// through a command by name, and then look into the state for the effect.
class TerminalDispatchTest : public test::TempHomeTest {
protected:
    void SetUp() override {
        test::TempHomeTest::SetUp();
        auto registry = std::make_shared<command::Registry>();
        app::register_all_commands(*registry);
        dispatcher = std::make_unique<command::Dispatcher>(registry, &host);
        state = app::make_app_state(app::AppStateOptions{.data_dir = app_data()});
        dispatcher->manage(state);
    }
    void TearDown() override {
        // The dispatcher goes first and the test's own reference to the state next, both before
        // the base class ends the temporary home that the state's data folder lies in.
        dispatcher.reset();
        state.reset();
        test::TempHomeTest::TearDown();
    }
    test::Answer call(const std::string& name, Json payload) {
        return test::invoke(*dispatcher, name, command::Payload(std::move(payload)));
    }

    // The dispatcher is given a pointer to this host, so the host must outlive it. Members are
    // destroyed in reverse order, which is why the host is declared first.
    test::EventHost host;
    std::shared_ptr<app::AppState> state;
    std::unique_ptr<command::Dispatcher> dispatcher;
};

TEST_F(TerminalDispatchTest, ShellSessionFromStartToEnd) {
    // A start is announced before the command runs. The empty list of live starts checked further
    // down shows that spawn_session took the entry out again.
    state->starts.begin("e2e");
    auto started = call("spawn_session", {{"id", "e2e"}, {"kind", "shell"}, {"cwd", home().string()},
                                          {"resume", false}, {"cols", 90}, {"rows", 20}});
    ASSERT_TRUE(started.answered);
    ASSERT_TRUE(started.value) << started.rejection;
    ASSERT_TRUE(started.value->is_number_unsigned());
    EXPECT_GT(started.value->get<std::uint32_t>(), 0u);
    EXPECT_TRUE(state->starts.live().empty());
    EXPECT_EQ(state->pty.live_local_pid("e2e"), started.value->get<std::uint32_t>());

    EXPECT_TRUE(call("resize_pty", {{"id", "e2e"}, {"cols", 101}, {"rows", 33}}).value);
    // The terminal echoes what is typed, but the typed text holds the variable's name and not its
    // value. "e2e-ok" can therefore come only from the shell's own output, which also proves that
    // the session id is in its environment.
    auto typed = call("write_pty", {{"id", "e2e"}, {"data", "stty size; echo \"$CORVEX_WS_SESSION\"-ok\n"}});
    ASSERT_TRUE(typed.value) << typed.rejection;
    EXPECT_TRUE(typed.value->is_null());
    ASSERT_TRUE(host.wait_output("e2e", "e2e-ok")) << host.output_of("e2e");
    // stty prints rows before columns, so 101 columns by 33 rows reads "33 101". Finding it shows
    // that the resize took effect before the typed line ran.
    EXPECT_NE(host.output_of("e2e").find("33 101"), std::string::npos);

    // An id without a terminal is left out of the answer and is no error: of "e2e" and "none" only
    // the first comes back.
    auto quiet = call("quiet_sessions", {{"sessions", {{{"id", "e2e"}}, {{"id", "none"}}}}});
    ASSERT_TRUE(quiet.value) << quiet.rejection;
    EXPECT_EQ(*quiet.value, Json::array({"e2e"}));

    auto killed = call("kill_pty", {{"id", "e2e"}});
    ASSERT_TRUE(killed.value) << killed.rejection;
    EXPECT_TRUE(state->pty.pids().empty());
    // After the kill the two commands differ on the same id: writing is refused, while detaching
    // still succeeds with nothing left to detach.
    EXPECT_EQ(call("write_pty", {{"id", "e2e"}, {"data", "x"}}).rejection, "no such session");
    EXPECT_TRUE(call("detach_pty", {{"id", "e2e"}}).value);
}

TEST_F(TerminalDispatchTest, RefusedStartIsAnsweredWithItsSentence) {
    // The refusal must end the announced start as well; otherwise "r1" would stay among the live
    // starts although no terminal ever came of it.
    state->starts.begin("r1");
    auto r = call("spawn_session", {{"id", "r1"}, {"kind", "shell"}, {"cwd", "/"}, {"resume", false},
                                    {"login", "nobody"}, {"cols", 80}, {"rows", 24}});
    EXPECT_EQ(r.rejection, "Unknown agent.");
    EXPECT_TRUE(state->starts.live().empty());
}

// The terminal commands and a terminal's own end tell the callers' registry
// and the Orchestrator sessions' registrations themselves.
TEST_F(TerminalDispatchTest, EndsAreToldToTheRegistrations) {
    test::Registrations registrations;
    const std::string queen = "aa11-0001", other = "bb22-0002", self = "cc33-0003";
    ASSERT_TRUE(call("spawn_session", {{"id", queen}, {"kind", "shell"}, {"cwd", "/"}, {"resume", false},
                                       {"cols", 80}, {"rows", 24}}).value);
    // The kind is registered before the kill, so the nullopt read after it shows a removal and not
    // an entry that was never there.
    ASSERT_EQ(caller::expect(queen, caller::Kind::Queen), std::nullopt);
    // An Orchestrator's registration is removed where it ran, this computer
    // here, even one this process never made.
    ASSERT_TRUE(call("kill_pty", {{"id", queen}, {"queen", true}}).value);
    EXPECT_EQ(registrations.state(queen), "removing");
    EXPECT_EQ(caller::expected_kind(queen), std::nullopt) << "the caller registry forgets the session";
    // Any other session's registrations end wherever they are.
    registrations.hold(other, "build-box");
    ASSERT_TRUE(call("kill_pty", {{"id", other}}).value);
    EXPECT_EQ(registrations.state(other, "build-box"), "removing");
    EXPECT_EQ(registrations.state(other), "none") << "no removal is made up where it never ran";

    // A terminal that ends by itself while it is still the session's terminal.
    registrations.hold(self);
    ASSERT_TRUE(call("spawn_session", {{"id", self}, {"kind", "shell"}, {"cwd", "/"}, {"resume", false},
                                       {"cols", 80}, {"rows", 24}}).value);
    ASSERT_EQ(caller::expect(self, caller::Kind::Worker), std::nullopt);
    // Spawning leaves a held registration alone, so the later "removing" is due to the terminal's
    // end.
    EXPECT_EQ(registrations.state(self), "held");
    // The shell is told to exit and no kill command is sent. The checks after the exit event do
    // not wait, so both registries must have been told by the time that event is out.
    ASSERT_TRUE(call("write_pty", {{"id", self}, {"data", "exit\n"}}).value);
    ASSERT_TRUE(host.wait_exit(self));
    EXPECT_EQ(caller::expected_kind(self), std::nullopt);
    EXPECT_EQ(registrations.state(self), "removing");
}

}  // namespace
}  // namespace corvex::terminals
