/*
 * Checks the facts reported about a project folder: whether it exists, lies in a git repository,
 * which branch is checked out and which worktrees are linked. Each test works below its own
 * temporary root, mostly with real repositories made by GitRepo. Where git has to fail, hang, be
 * absent or reveal its arguments, a shell script takes its place on the search path. The last
 * tests ask the same questions through the registered project_info command and compare the exact
 * JSON.
 */
#include "platform/project.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "command/registry.hpp"
#include "place_commands/commands.hpp"
#include "support/fixtures.hpp"

namespace corvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using project::ProjectInfo;

class ProjectFacts : public test::TempHomeTest {
protected:
    // Git prints paths with symbolic links resolved, and the temporary root may lie behind one.
    // The path must exist, since canonical throws otherwise.
    fs::path real(const fs::path& p) { return fs::canonical(p); }
};

TEST_F(ProjectFacts, MissingFolderOrFileAnswersWithoutRunningGit) {
    auto marker = root() / "git-ran";
    // The script leaves a file behind when it runs, which makes a git call visible even though its
    // result is a failure.
    fake_program("git", "#!/bin/sh\ntouch '" + marker.string() + "'\nexit 1\n");
    test::write_file(root() / "a-file", "x");
    for (auto p : {root() / "nothing", root() / "a-file"}) {
        EXPECT_EQ(project::info(p), ProjectInfo{}) << p;
    }
    EXPECT_FALSE(fs::exists(marker));
    // The counter-check: for a real folder the marker does appear, which proves that its absence
    // above was not due to a script nobody could find.
    auto facts = project::info(root());
    EXPECT_TRUE(facts.exists);
    EXPECT_FALSE(facts.repo);
    EXPECT_TRUE(fs::exists(marker));
}

TEST_F(ProjectFacts, FolderOutsideARepository) {
    fs::create_directories(root() / "plain");
    ProjectInfo expected;
    expected.exists = true;
    EXPECT_EQ(project::info(root() / "plain"), expected);
}

TEST_F(ProjectFacts, LinkedAndPrunableWorktrees) {
    test::GitRepo repo(root() / "repo");
    repo.commit_file("README", "hello\n");
    repo.git({"worktree", "add", "-q", "-b", "feature", (root() / "wt-live").string()});
    repo.git({"worktree", "add", "-q", "-b", "gone", (root() / "wt-gone").string()});
    fs::remove_all(root() / "wt-gone");  // its folder vanished: git calls it prunable
    fs::create_directories(repo.path() / "src" / "deep");

    // Asking from a nested folder must give the facts of the whole repository.
    auto facts = project::info(repo.path() / "src" / "deep");
    EXPECT_TRUE(facts.exists);
    EXPECT_TRUE(facts.repo);
    EXPECT_EQ(facts.branch, "main");
    // The count leaves out the main worktree but includes the vanished one, so it is 2, while the
    // path list holds just the one whose folder still exists.
    EXPECT_EQ(facts.worktrees, 2u);
    EXPECT_EQ(facts.worktree_paths, std::vector<std::string>{real(root() / "wt-live").string()});

    // From the linked worktree the main one is listed and it is not.
    auto from_linked = project::info(root() / "wt-live");
    // The branch is that of the folder asked about, while the count and the path list match those
    // seen from the main worktree.
    EXPECT_EQ(from_linked.branch, "feature");
    EXPECT_EQ(from_linked.worktrees, 2u);
    EXPECT_EQ(from_linked.worktree_paths, std::vector<std::string>{real(root() / "wt-live").string()});
}

TEST_F(ProjectFacts, DetachedHeadHasNoBranch) {
    test::GitRepo repo(root() / "repo");
    auto first = repo.commit_file("a", "1");
    repo.commit_file("a", "2");
    repo.git({"checkout", "-q", "--detach", first});
    auto facts = project::info(repo.path());
    EXPECT_TRUE(facts.repo);
    EXPECT_EQ(facts.branch, std::nullopt);
    // A missing branch is written as null instead of being left out, and the order of the keys is
    // part of the check.
    EXPECT_EQ(facts.to_json().dump(),
              R"({"exists":true,"repo":true,"branch":null,"worktrees":0,"worktree_paths":[]})");
}

TEST_F(ProjectFacts, FailingWorktreeListLeavesTheRepository) {
    test::GitRepo repo(root() / "repo");
    repo.commit_file("a", "1");
    repo.git({"worktree", "add", "-q", "-b", "x", (root() / "wt").string()});
    // The script fails if any argument is "worktree" and hands all other calls to the real git. It
    // needs the absolute path, because the plain name would find the script again. The one
    // existing worktree therefore goes uncounted, but the branch survives.
    fake_program("git", "#!/bin/sh\nfor a; do [ \"$a\" = worktree ] && exit 1; done\nexec /usr/bin/git \"$@\"\n");
    auto facts = project::info(repo.path());
    EXPECT_TRUE(facts.repo);
    EXPECT_EQ(facts.branch, "main");
    EXPECT_EQ(facts.worktrees, 0u);
    EXPECT_TRUE(facts.worktree_paths.empty());
}

TEST_F(ProjectFacts, GitRunsWithMonitorsOffAndAHungGitIsCutOff) {
    auto args = root() / "args";
    // Each argument is written on its own line, so the order is checked as well as the content.
    // The blanks around "out" show that the output is trimmed. With core.fsmonitor off, git starts
    // no file monitor that a repository's settings ask for.
    fake_program("git", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args.string() + "'\necho ' out '\n");
    EXPECT_EQ(project::git(root(), {"status"}), "out");
    EXPECT_EQ(test::read_file(args), "-c\ncore.fsmonitor=false\n-C\n" + root().string() + "\nstatus\n");

    fake_program("git", "#!/bin/sh\nsleep 30\n");
    auto start = std::chrono::steady_clock::now();
    // The limit is half a second against a sleep of 30. The bound of 25 seconds leaves room for a
    // slow machine and still proves that the script was not waited for.
    auto facts = project::info(root(), {.limit = 500ms});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 25s);  // before the hung git would end
    EXPECT_TRUE(facts.exists);
    EXPECT_FALSE(facts.repo);
}

TEST_F(ProjectFacts, RepositoryTopLevels) {
    test::GitRepo repo(root() / "repo");
    fs::create_directories(repo.path() / "sub");
    fs::create_directories(root() / "outside");
    // Answers keep the order and number of the questions, with an empty one for a folder outside a
    // repository or a missing one.
    auto tops = project::toplevels({repo.path() / "sub", root() / "outside", root() / "missing"});
    ASSERT_EQ(tops.size(), 3u);
    EXPECT_EQ(tops[0], real(repo.path()).string());
    EXPECT_EQ(tops[1], std::nullopt);
    EXPECT_EQ(tops[2], std::nullopt);

    // Git succeeds here, but its answer does not begin with a slash and so is no absolute path on
    // this system; it is dropped.
    fake_program("git", "#!/bin/sh\necho 'C:/work/repo'\n");
    EXPECT_EQ(project::toplevels({repo.path()}), (std::vector<std::optional<std::string>>{std::nullopt}));
}

TEST_F(ProjectFacts, ProjectInfoCommand) {
    test::GitRepo repo(root() / "repo");
    repo.commit_file("a", "1");
    command::Registry reg;
    place_commands::register_commands(reg);
    Json payload = {{"root", repo.path().string()}};
    command::Call call("project_info", payload, nullptr, nullptr);
    auto answer = (*reg.find("project_info"))(call);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->dump(), R"({"exists":true,"repo":true,"branch":"main","worktrees":0,"worktree_paths":[]})");

    // Without a root in the payload the command answers with an error, not with default facts.
    command::Call missing("project_info", Json::object(), nullptr, nullptr);
    EXPECT_FALSE((*reg.find("project_info"))(missing));
}

TEST_F(ProjectFacts, ARepositoryWithGitOffThePathSaysGitIsMissing) {
    // The repository has to be built before the search path is narrowed, as making the commit
    // needs a working git.
    test::GitRepo repo(root() / "repo");
    repo.commit_file("a", "1");
    command::Registry reg;
    place_commands::register_commands(reg);
    // Returns the error text when the command fails, so a mismatch shows the reason. Each call
    // asks anew and sees the search path of that moment.
    auto ask = [&] {
        command::Call call("project_info", Json{{"root", repo.path().string()}}, nullptr, nullptr);
        auto answer = (*reg.find("project_info"))(call);
        return answer ? answer->dump() : answer.error().message;
    };
    {
        // The search path holds no git at all.
        test::ScopedEnv path("PATH", bin().string());
        EXPECT_EQ(ask(), R"({"exists":true,"repo":false,"branch":null,"worktrees":0,"worktree_paths":[],"git_missing":true})");
    }
    // A git that runs and fails is no missing git.
    fake_program("git", "#!/bin/sh\nexit 128\n");
    EXPECT_EQ(ask(), R"({"exists":true,"repo":false,"branch":null,"worktrees":0,"worktree_paths":[]})");
}

}  // namespace
}  // namespace corvex
