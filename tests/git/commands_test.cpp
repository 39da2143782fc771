#include "git/commands.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/command_modules.hpp"
#include "base/json_raw.hpp"
#include "command/registry.hpp"
#include "git/git_fixture.hpp"

namespace corvex::git {
namespace {

class GitCommandsTest : public test::GitTest {
protected:
    Result<Json> call(const std::string& name, Json payload) {
        const command::Handler* handler = registry.find(name);
        if (!handler) return fail("no such command " + name);
        command::Call c(name, std::move(payload), nullptr, nullptr);
        return (*handler)(c);
    }
    void SetUp() override {
        GitTest::SetUp();
        app::register_all_commands(registry);
    }
    command::Registry registry;
};

TEST_F(GitCommandsTest, AllFourteenAnswer) {
    make_origin_and_clone();
    const std::string cwd = work().string();
    in_work({"checkout", "-q", "-b", "topic"});
    test::write_file(work() / "n.txt", "n");

    const Json overview = json_raw::answer_value(*call("git_overview", {{"cwd", cwd}}));
    EXPECT_EQ(overview["repo"], true);
    ASSERT_EQ(overview["files"].size(), 1u);
    EXPECT_EQ(overview["files"][0]["path"], "n.txt");
    EXPECT_EQ((*call("git_file", {{"cwd", cwd}, {"path", "n.txt"}, {"staged", false}}))["after"]["text"], "n");
    EXPECT_TRUE(call("git_stage", {{"cwd", cwd}, {"paths", {"n.txt"}}}));
    EXPECT_TRUE(call("git_unstage", {{"cwd", cwd}, {"paths", {"n.txt"}}}));
    EXPECT_EQ(*call("git_discard", {{"cwd", cwd}, {"paths", Json::array()}, {"untracked", {"n.txt"}}, {"confirm", "discard"}}),
              "1 discarded");
    EXPECT_TRUE(call("git_commit", {{"cwd", cwd}, {"message", "empty"}, {"amend", true}}));
    EXPECT_TRUE(call("git_push", {{"cwd", cwd}, {"setUpstream", true}}));
    EXPECT_EQ(in_work({"rev-parse", "origin/topic"}), in_work({"rev-parse", "HEAD"}));
    EXPECT_TRUE(call("git_pull", {{"cwd", cwd}}));
    EXPECT_TRUE(call("git_fetch", {{"cwd", cwd}}));
    EXPECT_EQ(call("git_pr_create", {{"cwd", cwd}, {"kind", "other"}, {"title", "t"}, {"body", ""}}).error().message,
              "Pull requests need a GitHub, GitLab, Bitbucket, Azure DevOps, Gitea or Forgejo remote.");
    EXPECT_EQ(*call("git_pr_status", {{"cwd", cwd}, {"kind", "github"}}), nullptr);
    EXPECT_EQ(*call("change_trace_offered", Json::object()), false);
    EXPECT_EQ((*call("change_trace", {{"cwd", cwd}, {"branch", "topic"}}))["code"], "unsupported");
    EXPECT_EQ(*call("change_trace_present", {{"cwd", cwd}, {"head", nullptr}}), false);
}

TEST_F(GitCommandsTest, ArgumentsAreReadByTheirCamelCaseNames) {
    auto missing = call("git_push", {{"setUpstream", true}});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("cwd"), std::string::npos) << missing.error().message;
    auto wrong = call("git_push", {{"cwd", "/"}, {"setUpstream", "yes"}});
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().message.find("setUpstream"), std::string::npos) << wrong.error().message;
}

}  // namespace
}  // namespace corvex::git
