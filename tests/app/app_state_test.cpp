/*
 * Checks the paths and defaults that make_app_state derives from its options, and the list of
 * begun ids kept in the state's `starts`. An id enters the list with begin and leaves it by end,
 * by age, or when a StartEnd guard that shares the state is destroyed. The last test checks the
 * form of random_token on its own.
 */
#include "app/app_state.hpp"
#include "base/random_token.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace corvex::app {
namespace {

using namespace std::chrono_literals;

TEST(AppState, PathsLieInTheDataFolder) {
    auto s = make_app_state({.data_dir = "/d", .hook_token = "h", .agent_token = "a", .hook_port = 50001});
    EXPECT_EQ(s->claude_hooks, "/d/claude-hooks.json");
    EXPECT_EQ(s->queen_hooks, "/d/queen-hooks.json");
    EXPECT_EQ(s->queen_mcp, "/d/queen-mcp.json");
    EXPECT_EQ(s->queen_dir, "/d/queen");
    EXPECT_EQ(s->workspace_file, "/d/workspace.json");
    EXPECT_EQ(s->data_dir, "/d");
    EXPECT_EQ(s->hook_token, "h");
    EXPECT_EQ(s->agent_token, "a");
    EXPECT_EQ(s->hook_port, 50001);
    EXPECT_TRUE(s->starts.live().empty());
    // With no port in the options, the state falls back to 47731.
    EXPECT_EQ(make_app_state({.data_dir = "/d"})->hook_port, 47731);
}

TEST(Starts, LiveFor120SecondsUntilEnded) {
    rights::Starts starts;
    auto t0 = rights::Starts::Clock::now();
    starts.begin("b", t0);
    starts.begin("a", t0 + 10s);
    // The ids come back sorted, not in the order they were begun: b began first.
    EXPECT_EQ(starts.live(t0 + 1s), (std::vector<std::string>{"a", "b"}));
    // The bound is exclusive: at exactly 120 s b is gone, while a is 110 s old.
    EXPECT_EQ(starts.live(t0 + 120s), (std::vector<std::string>{"a"}));  // b is 120 s old
    starts.begin("b", t0 + 100s);  // begun again: its 120 s restart
    // Here a is 115 s old, and b only 25 s since its second begin.
    EXPECT_EQ(starts.live(t0 + 125s), (std::vector<std::string>{"a", "b"}));
    starts.end("a");
    // Ending an id that is not in the list changes nothing.
    starts.end("never-listed");
    EXPECT_EQ(starts.live(t0 + 125s), (std::vector<std::string>{"b"}));
}

TEST(StartEnd, DroppingTheGuardEndsTheStartOnEveryPath) {
    auto state = make_app_state({.data_dir = "/d"});
    state->starts.begin("s1");
    state->starts.begin("s2");
    {
        StartEnd guard("s1", state);
        EXPECT_EQ(state.use_count(), 2);
    }
    EXPECT_EQ(state->starts.live(), std::vector<std::string>{"s2"});
    EXPECT_EQ(state.use_count(), 1) << "the guard lets its reference go";

    // The guard is a local of the lambda, so returning an error destroys it just as leaving the
    // block above does.
    auto failing_start = [&]() -> Result<int> {
        StartEnd guard("s2", state);
        return fail("the start failed");
    };
    EXPECT_FALSE(failing_start());
    EXPECT_TRUE(state->starts.live().empty());
}

TEST(StartEnd, AMovedGuardEndsTheStartOnce) {
    auto state = make_app_state({.data_dir = "/d"});
    state->starts.begin("s");
    std::optional<StartEnd> outer;
    {
        StartEnd inner("s", state);
        outer.emplace(std::move(inner));
    }
    EXPECT_EQ(state->starts.live(), std::vector<std::string>{"s"}) << "the moved-from guard ended nothing";
    // A second id shows that the reset removes the guard's own id and leaves the rest.
    state->starts.begin("other");
    outer.reset();
    EXPECT_EQ(state->starts.live(), std::vector<std::string>{"other"});
}

TEST(Hooks, RandomTokensAre32HexDigitsAndDiffer) {
    auto a = random_token();
    auto b = random_token();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace corvex::app
