#include "git/overview.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git/git_fixture.hpp"

namespace corvex::git {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using test::GitRepo;
using test::GitTest;

class GitOverviewTest : public GitTest {};

TEST_F(GitOverviewTest, AnythingButARepositoryIsRepoFalse) {
    test::write_file(root() / "a-file", "x");
    for (const fs::path& p : {fs::path(), root() / "missing", root() / "a-file", root()})
        EXPECT_EQ(overview(p).dump(), R"({"repo":false})") << p;
}

TEST_F(GitOverviewTest, WithGitOffThePathARepositorySaysGitIsMissing) {
    GitRepo repo(root() / "r");
    {
        test::ScopedEnv path("PATH", (root() / "no-git").string());
        EXPECT_EQ(overview(repo.path()).dump(), R"({"repo":false,"gitMissing":true})");
    }
    EXPECT_EQ(overview(repo.path())["repo"], true);
}

TEST_F(GitOverviewTest, RepositoryWithoutCommits) {
    GitRepo repo(root() / "r");
    test::write_file(repo.path() / "new.txt", "x");
    fs::create_directories(repo.path() / "sub");
    const Json o = overview(repo.path() / "sub");
    EXPECT_EQ(o["root"], fs::canonical(repo.path()).string());
    EXPECT_EQ(o["branch"]["oid"], "(initial)");
    EXPECT_EQ(o["branch"]["head"], "main");
    ASSERT_EQ(o["files"].size(), 1u);
    EXPECT_EQ(o["files"][0]["path"], "new.txt");
    EXPECT_TRUE(o["log"].empty());
    EXPECT_EQ(o["merging"], false);
    EXPECT_EQ(o["defaultBranch"], nullptr);
    std::vector<std::string> keys;
    for (const auto& [k, v] : o.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"repo", "root", "branch", "merging", "files", "worktrees", "remotes",
                                              "defaultBranch", "log", "tools"}));
}

TEST_F(GitOverviewTest, MergeInProgressWorktreesRemotesAndLog) {
    make_origin_and_clone();
    test::write_file(work() / "c.txt", "base\n");
    in_work({"add", "c.txt"});
    in_work({"commit", "-q", "-m", "base"});
    in_work({"checkout", "-q", "-b", "other"});
    test::write_file(work() / "c.txt", "other\n");
    in_work({"commit", "-q", "-am", "other side"});
    in_work({"checkout", "-q", "main"});
    test::write_file(work() / "c.txt", "main\n");
    in_work({"commit", "-q", "-am", "main side"});
    test::sh("git merge other >/dev/null 2>&1 || true", work());
    in_work({"worktree", "add", "-q", "--detach", (root() / "detached").string(), "HEAD~1"});
    in_work({"worktree", "add", "-q", (root() / "locked").string(), "other"});
    in_work({"worktree", "lock", "--reason", "on a stick", (root() / "locked").string()});

    const Json o = overview(work());
    EXPECT_EQ(o["merging"], true);
    ASSERT_EQ(o["files"].size(), 1u);
    EXPECT_EQ(o["files"][0]["path"], "c.txt");
    EXPECT_EQ(o["files"][0]["conflict"], true);
    EXPECT_EQ(o["branch"]["upstream"], "origin/main");
    EXPECT_EQ(o["branch"]["ahead"], 2);
    EXPECT_EQ(o["defaultBranch"], "main");
    EXPECT_EQ(o["remotes"][0]["name"], "origin");
    ASSERT_EQ(o["log"].size(), 3u);
    EXPECT_EQ(o["log"][0]["subject"], "main side");
    EXPECT_EQ(o["log"][0]["author"], "Corvex Test");
    EXPECT_GT(o["log"][0]["at"].get<std::uint64_t>(), 1'600'000'000'000u);

    ASSERT_EQ(o["worktrees"].size(), 3u);
    EXPECT_EQ(o["worktrees"][0]["branch"], "main");
    const Json& detached = o["worktrees"][1];
    EXPECT_EQ(detached["branch"], nullptr);
    EXPECT_EQ(detached["detached"], true);
    EXPECT_EQ(detached["head"], in_work({"rev-parse", "HEAD~1"}).substr(0, 7));
    EXPECT_EQ(o["worktrees"][2]["locked"], true);
    EXPECT_EQ(o["worktrees"][2]["branch"], "other");
}

TEST(GitOverviewParts, LogAndWorktreeRecords) {
    const Json log = log_entries("abc\x1fsubject\x1f" "Ann\x1f" "1700000000\r\nbad\x1fsub\x1fwith\x1fsep\x1f" "1\n"
                                 "def\x1fs\x1f" "Bo\x1fnot-a-number\n");
    EXPECT_EQ(log.dump(), R"j([{"sha":"abc","subject":"subject","author":"Ann","at":1700000000000},)j"
                          R"j({"sha":"def","subject":"s","author":"Bo","at":0}])j");
    const Json wts = worktree_entries("worktree /a\nHEAD 0123456789\nbranch refs/tags/v1\nprunable gone\n\n"
                                      "HEAD 1111111\n\nworktree /b\nbare\n");
    EXPECT_EQ(wts.dump(),
              R"j([{"path":"/a","branch":"refs/tags/v1","head":"0123456","detached":false,"locked":false,"prunable":true,"bare":false},)j"
              R"j({"path":"/b","branch":null,"head":null,"detached":false,"locked":false,"prunable":false,"bare":true}])j");
}

TEST(GitOverviewParts, ToolsAreSearchedOnceAMinute) {
    int searches = 0;
    bool installed = false;
    auto now = std::chrono::steady_clock::time_point{} + 1000s;
    ToolsCache cache(
        [&](std::string_view name) {
            ++searches;
            return installed && name == "gh";
        },
        [&] { return now; });
    EXPECT_EQ(cache.get().dump(), R"({"gh":false,"glab":false,"curl":false})");
    installed = true;
    now += 59999ms;
    EXPECT_EQ(cache.get()["gh"], false);
    EXPECT_EQ(searches, 3);
    now += 1ms;
    EXPECT_EQ(cache.get()["gh"], true);
    EXPECT_EQ(searches, 6);
}

TEST_F(GitOverviewTest, ToolsReportTheFakeForgeClients) {
    install_fake("gh");
    GitRepo repo(root() / "r");
    const Json t = overview(repo.path())["tools"];
    EXPECT_EQ(t["gh"], true);
    EXPECT_EQ(t["curl"], true);
}

}  // namespace
}  // namespace corvex::git
