/*
 * Covers the list of sessions that are starting and the guard that takes a session off it. A start
 * is listed for 120 seconds from its latest begin unless it is ended sooner, and StartEnd does the
 * ending when it is destroyed, whether the scope is left normally, by a failed result or after a
 * move.
 */
#include "rights/starts.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/state_setup.hpp"
#include "base/error.hpp"

namespace corvex::rights {
namespace {

using namespace std::chrono_literals;
using app::make_app_state;

TEST(Starts, LiveFor120SecondsUntilEnded) {
    Starts starts;
    auto t0 = Starts::Clock::now();
    starts.begin("b", t0);
    starts.begin("a", t0 + 10s);
    EXPECT_EQ(starts.live(t0 + 1s), (std::vector<std::string>{"a", "b"}));
    // The limit is exclusive: at exactly 120 s b is out, while a, begun 10 s later, is 110 s old
    // and stays.
    EXPECT_EQ(starts.live(t0 + 120s), (std::vector<std::string>{"a"}));  // b is 120 s old
    starts.begin("b", t0 + 100s);  // begun again: its 120 s restart
    EXPECT_EQ(starts.live(t0 + 125s), (std::vector<std::string>{"a", "b"}));
    starts.end("a");
    starts.end("never-listed");
    EXPECT_EQ(starts.live(t0 + 125s), (std::vector<std::string>{"b"}));
}

TEST(StartEnd, DroppingTheGuardEndsTheStartOnEveryPath) {
    auto state = make_app_state({.data_dir = "/d"});
    state->starts.begin("s1");
    state->starts.begin("s2");
    {
        StartEnd guard("s1", state);
        // The guard shares ownership of the state, so the list it must edit on destruction is
        // still there.
        EXPECT_EQ(state.use_count(), 2);
    }
    EXPECT_EQ(state->starts.live(), std::vector<std::string>{"s2"});
    EXPECT_EQ(state.use_count(), 1) << "the guard lets its reference go";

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
        // inner is destroyed at the closing brace, after the move, and must not end s.
        outer.emplace(std::move(inner));
    }
    EXPECT_EQ(state->starts.live(), std::vector<std::string>{"s"}) << "the moved-from guard ended nothing";
    state->starts.begin("other");
    outer.reset();
    EXPECT_EQ(state->starts.live(), std::vector<std::string>{"other"});
}

}  // namespace
}  // namespace corvex::rights
