/*
 * Checks that make_app_state builds its paths from the data folder and carries over the tokens and
 * port, and that random_token gives differing lowercase hex strings.
 */
#include "app_state/app_state.hpp"
#include "base/random_token.hpp"

#include <gtest/gtest.h>

#include "app/state_setup.hpp"
#include "rights/starts.hpp"

namespace corvex::app {
namespace {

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
    // A new state starts with no live starts.
    EXPECT_TRUE(s->starts.live().empty());
    // With hook_port left out of the initialiser the default 47731 applies, while the 50001 given
    // above is kept.
    EXPECT_EQ(make_app_state({.data_dir = "/d"})->hook_port, 47731);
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
