#include "git/network.hpp"

#include <gtest/gtest.h>

#include "git/git_fixture.hpp"

namespace corvex::git {
namespace {

namespace fs = std::filesystem;

using test::GitTest;

class GitNetworkTest : public GitTest {
protected:
    void SetUp() override {
        GitTest::SetUp();
        make_origin_and_clone();
    }
    std::string in_origin(const std::vector<std::string>& args) {
        std::string line = "git";
        for (const auto& a : args) line += " '" + a + "'";
        return test::sh(line, origin());
    }
};

TEST_F(GitNetworkTest, PushRefusalsPushNothing) {
    struct Case {
        std::vector<std::vector<std::string>> setup;
        bool set_upstream;
        const char* error;
    };
    const Case cases[] = {
        {{{"checkout", "-q", "--detach"}}, false, "Check out a branch to push it."},
        {{{"checkout", "-q", "-b", "fresh"}}, false, "This branch is not published yet."},
        {{{"checkout", "-q", "-b", "feature"}, {"branch", "-q", "--set-upstream-to=origin/main"}}, false,
         "UPSTREAM_DIFFERS:origin/main"},
        {{{"checkout", "-q", "-b", "local"}, {"config", "branch.local.remote", "."},
          {"config", "branch.local.merge", "refs/heads/local"}},
         false, "This branch cannot be pushed from here."},
        {{{"checkout", "-q", "-b", "bad'name"}}, true, "This branch cannot be pushed from here."},
    };
    const std::string origin_head = in_origin({"rev-parse", "main"});
    for (const auto& c : cases) {
        in_work({"checkout", "-q", "main"});
        for (const auto& step : c.setup) in_work(step);
        in_work({"commit", "-q", "--allow-empty", "-m", "local work"});
        auto r = push(work(), c.set_upstream, std::nullopt);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().message, c.error);
    }
    EXPECT_EQ(in_origin({"rev-parse", "main"}), origin_head);
    EXPECT_EQ(in_origin({"branch", "--list"}), "* main");
}

TEST_F(GitNetworkTest, PushWithAndWithoutSetUpstream) {
    in_work({"checkout", "-q", "-b", "topic"});
    in_work({"commit", "-q", "--allow-empty", "-m", "topic work"});
    auto first = push(work() / ".git" / "..", true, std::nullopt);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(in_origin({"rev-parse", "topic"}), in_work({"rev-parse", "HEAD"}));
    EXPECT_EQ(in_work({"config", "branch.topic.remote"}), "origin");

    // A merge value written without refs/heads/ that names the branch itself.
    in_work({"config", "branch.topic.merge", "topic"});
    in_work({"commit", "-q", "--allow-empty", "-m", "more"});
    fs::create_directories(work() / "sub");
    auto again = push(work() / "sub", false, std::nullopt);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(in_origin({"rev-parse", "topic"}), in_work({"rev-parse", "HEAD"}));

    EXPECT_EQ(push(root(), false, std::nullopt).error().message, "This folder is not a git repository.");
}

TEST_F(GitNetworkTest, DivergedPullIsRefusedWithoutAMergeCommit) {
    test::sh("git clone -q origin.git other && cd other && git -c user.name=O -c user.email=o@x commit -q --allow-empty -m theirs "
       "&& git push -q origin main",
       root());
    in_work({"commit", "-q", "--allow-empty", "-m", "ours"});
    const std::string head = in_work({"rev-parse", "HEAD"});
    auto r = pull(work());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("ast-forward"), std::string::npos) << r.error().message;
    EXPECT_EQ(in_work({"rev-parse", "HEAD"}), head);
}

TEST_F(GitNetworkTest, FetchPrunesGoneBranches) {
    test::sh("git branch doomed main", origin());
    ASSERT_TRUE(fetch(work()));
    EXPECT_EQ(in_work({"branch", "-r", "--list", "origin/doomed"}), "  origin/doomed");
    test::sh("git branch -D doomed", origin());
    auto r = fetch(work());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_NE(r->find("[deleted]"), std::string::npos) << *r;
    EXPECT_EQ(in_work({"branch", "-r", "--list", "origin/doomed"}), "");
}

}  // namespace
}  // namespace corvex::git
