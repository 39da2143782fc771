/*
 * Runs the session's end commands by name through a real dispatcher, against real git checkouts
 * and real shells, and reads each answer as a value or a rejection text. Every test gets a new
 * registry, dispatcher and app state over a worktree that kSession holds. The tests reach into the
 * same state the dispatcher manages, so a start or a terminal made directly is seen by the next
 * command. Only the remote host is replaced, by a runner set for one call and then cleared.
 */
#include "session_lifecycle/commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/command_modules.hpp"
#include "app/state_setup.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "pty/pty.hpp"
#include "remote/remote.hpp"
#include "rights/starts.hpp"
#include "session_lifecycle/worktree_fixture.hpp"
#include "support/recording_host.hpp"

namespace corvex::session_lifecycle {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using test::invoke;
using test::json_payload;

class LifecycleCommands : public test::WorktreeTest {
protected:
    void SetUp() override {
        WorktreeTest::SetUp();
        fs::create_directories(app_data());
        auto registry = std::make_shared<command::Registry>();
        app::register_all_commands(*registry);
        dispatcher = std::make_unique<command::Dispatcher>(registry, &host);
        state = app::make_app_state({.data_dir = app_data()});
        dispatcher->manage(state);
    }
    void TearDown() override {
        // The kill needs the state's pty, so it comes before the resets. A terminal that a test
        // has already killed is tried again here, and the result is dropped.
        for (const auto& id : terminals) (void)state->pty.kill(id);
        dispatcher.reset();
        state.reset();
        WorktreeTest::TearDown();
    }

    // The arguments travel as JSON text, so a missing key or a null is judged by the command's own
    // argument reading.
    test::Answer call(const std::string& name, const Json& args) {
        return invoke(*dispatcher, name, json_payload(args.dump()), 60s);
    }

    std::uint32_t terminal(const std::string& id, const std::string& line, const fs::path& cwd) {
        // Noted before the spawn, so teardown tries the id even when the spawn fails.
        terminals.push_back(id);
        auto pid = state->pty.spawn(&host, id, pty::SpawnPlan{.argv = {"/bin/sh", "-c", line}, .cwd = cwd.string()});
        EXPECT_TRUE(pid) << pid.error().message;
        // ASSERT cannot be used in a function that returns a value, so a failed spawn is recorded
        // and gives pid 0.
        return pid.value_or(0);
    }

    // Declared before the dispatcher that keeps its address: members are destroyed in reverse
    // order, so the host outlives it.
    test::RecordingHost host;
    std::unique_ptr<command::Dispatcher> dispatcher;
    std::shared_ptr<app::AppState> state;
    std::vector<std::string> terminals;
};

// Another session's terminal working in the worktree is no process of this
// session, even when the front end lists it as one: the app's other
// terminals are passed to the scripts to tell them apart.
TEST_F(LifecycleCommands, CleanupTellsTheSessionFromTheAppsOtherTerminals) {
    // exec puts sleep in the shell's place under the same pid, which the expected "sleep <pid>"
    // below relies on.
    const auto other = terminal("other", "exec sleep 60", wt());
    // A start in progress for the session; the clean-up has to end it even though it keeps the
    // worktree.
    state->starts.begin(kSession);
    auto a = call("session_cleanup", Json{{"path", wt().string()}, {"host", nullptr}, {"id", kSession},
                                          {"worktree", true}, {"keepBranch", false}, {"ports", true},
                                          {"own", Json::array({other})}});
    ASSERT_TRUE(a.value) << a.rejection;
    EXPECT_EQ((*a.value)["kept"], "another session or terminal works in it (sleep " + std::to_string(other) + ")");
    EXPECT_EQ((*a.value)["ports_note"], "the worktree was kept");
    EXPECT_TRUE(state->starts.live().empty());
    EXPECT_TRUE(fs::exists(wt() / "README"));

    (void)state->pty.kill("other");
    // The holder file is written anew, so the second clean-up meets a worktree held by this
    // session whatever the first one left.
    hold(wt(), kSession, made);
    auto removed = call("session_cleanup", Json{{"path", wt().string()}, {"id", kSession}, {"worktree", true},
                                                {"keepBranch", false}, {"ports", false}, {"own", Json::array()}});
    ASSERT_TRUE(removed.value) << removed.rejection;
    EXPECT_EQ((*removed.value)["removed"], true);
    EXPECT_FALSE(fs::exists(wt()));
}

TEST_F(LifecycleCommands, MergedAndReworkAnswer) {
    // Branch s1 still stands at the commit it was made at, hence "unmoved".
    auto merged = call("session_merged", Json{{"path", wt().string()}, {"host", "local"}, {"id", kSession}});
    ASSERT_TRUE(merged.value) << merged.rejection;
    EXPECT_EQ(*merged.value, "unmoved");
    // ssh's own failure (255, nothing on standard output) is a rejection, not an answer.
    remote::testing::set_runner([](const std::string&, const std::string&, std::chrono::milliseconds) {
        return remote::Out{.out = "", .err = "ssh: Could not resolve hostname build-1: Name or service not known",
                           .code = 255, .ok = false};
    });
    auto far = call("session_merged", Json{{"path", "~/src/x"}, {"host", "build-1"}, {"id", kSession}});
    // The runner is shared by the whole process, so it is cleared before anything else can meet
    // it.
    remote::testing::set_runner({});
    EXPECT_EQ(far.rejection, "build-1 is not a known host name or ~/.ssh/config alias.");

    // Removing the worktree leaves branch s1 in the project, so the rework can check it out again
    // without a tip.
    project->git({"worktree", "remove", wt().string()});
    Json rework = {{"path", wt().string()}, {"host", nullptr}, {"id", kSession}, {"main", proj().string()},
                   {"branch", "s1"}, {"tip", ""}, {"made", made}};
    auto made_again = call("session_rework", rework);
    ASSERT_TRUE(made_again.value) << made_again.rejection;
    EXPECT_TRUE(made_again.value->is_null());
    // holder() asks git inside the worktree, so this also needs the folder to be a checkout again.
    EXPECT_TRUE(fs::exists(holder(wt())));
    rework["branch"] = "";
    EXPECT_EQ(call("session_rework", rework).rejection, "the session has no branch");
}

TEST_F(LifecycleCommands, TheLifecycleFileLiesBesideTheWorkspaceFile) {
    const std::string doc = R"({"v":1,"done":[],"snoozed":{},"back":{},"rules":{},"active":{}})";
    auto saved = call("lifecycle_save", Json{{"json", doc}});
    ASSERT_TRUE(saved.value) << saved.rejection;
    EXPECT_EQ(test::read_file(app_data() / "sessions-lifecycle.json"), doc);
    auto loaded = call("lifecycle_load", Json::object());
    ASSERT_TRUE(loaded.value) << loaded.rejection;
    EXPECT_EQ(loaded.value->dump(), Json({{"json", doc}, {"damaged", nullptr}}).dump());
    // A document without "v" fails on its version before its missing lists are looked at.
    EXPECT_EQ(call("lifecycle_save", Json{{"json", "{}"}}).rejection, "Unknown session lifecycle version.");
    EXPECT_EQ(call("lifecycle_save", Json::object()).rejection,
              "invalid args `json` for command `lifecycle_save`: command lifecycle_save missing required key json");
}

TEST_F(LifecycleCommands, ATerminalsProcessesAreItsTree) {
    // The shell stays as the parent while it waits, so the tree has two processes: the shell and
    // its sleep.
    const auto pid = terminal("t1", "sleep 60 & wait", home());
    Json own;
    // The child appears only once the shell has forked, so the answer is polled for about 5 s (250
    // times 20 ms).
    for (int i = 0; i < 250; ++i) {
        auto a = call("lifecycle_own", Json{{"id", "t1"}});
        ASSERT_TRUE(a.value) << a.rejection;
        own = *a.value;
        if (own.size() >= 2) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GE(own.size(), 2u);
    EXPECT_EQ(own[0], pid);
    // An unknown terminal is an empty list, not a rejection.
    auto none = call("lifecycle_own", Json{{"id", "nobody"}});
    ASSERT_TRUE(none.value);
    EXPECT_EQ(*none.value, Json::array());
}

}  // namespace
}  // namespace corvex::session_lifecycle
