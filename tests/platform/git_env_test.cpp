/*
 * Checks which environment variables git_env puts on a command for each choice in Vars, both when
 * it builds the git command and when it is applied to another one. The whole variable map is
 * compared, so an extra entry fails just like a missing one; nullopt there means the variable is
 * removed.
 */
#include "platform/git_env.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace corvex::git_env {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

TEST(GitEnv, EachChoiceSetsItsVariablesOverWhatLiesUnder) {
    // GIT_TERMINAL_PROMPT must end as 0 despite the 1 here, GIT_DIR must be removed, and KEEP must
    // come through unchanged.
    const shellenv::EnvMap under = {{"GIT_TERMINAL_PROMPT", "1"}, {"GIT_DIR", "/elsewhere"}, {"KEEP", "x"}};
    struct Case {
        const char* what;
        Vars vars;
        Env env;
    };
    const Case cases[] = {
        {"nothing chosen", {}, {{"GIT_TERMINAL_PROMPT", "0"}}},
        {"a read",
         {.no_optional_locks = true, .literal_pathspecs = true, .no_color = true},
         {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_OPTIONAL_LOCKS", "0"}, {"GIT_LITERAL_PATHSPECS", "1"}, {"NO_COLOR", "1"}}},
        {"under, overridden",
         {.under = &under, .own_repository = true},
         {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_DIR", std::nullopt}, {"GIT_WORK_TREE", std::nullopt}, {"KEEP", "x"}}},
        {"own index, none given", {.own_index = true}, {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_INDEX_FILE", std::nullopt}}},
        {"own index given",
         {.own_index = true, .index = "/tmp/i"},
         {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_INDEX_FILE", "/tmp/i"}}},
    };
    for (const auto& c : cases) {
        const process::Command cmd = command({"status"}, c.vars);
        EXPECT_EQ(cmd.program, "git") << c.what;
        EXPECT_EQ(cmd.args, std::vector<std::string>{"status"}) << c.what;
        EXPECT_EQ(cmd.env, c.env) << c.what;
    }
}

TEST(GitEnv, ApplyLeavesTheCommandsOwnProgramAndVariables) {
    process::Command bash("bash", {"-c", "true"});
    bash.set_env("GIT_OPTIONAL_LOCKS", "1");
    // No choice is made, so just GIT_TERMINAL_PROMPT is added and the caller's GIT_OPTIONAL_LOCKS
    // stays 1.
    apply(bash, {});
    EXPECT_EQ(bash.program, "bash");
    EXPECT_EQ(bash.env, (Env{{"GIT_OPTIONAL_LOCKS", "1"}, {"GIT_TERMINAL_PROMPT", "0"}}));
}

}  // namespace
}  // namespace corvex::git_env
