#include "git/pull_request.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git/git_fixture.hpp"
#include "support/fake_corvex.hpp"

namespace corvex::git {
namespace {

namespace fs = std::filesystem;

using test::GitRepo;
using test::GitTest;

class GitPullRequestTest : public GitTest {
protected:
    void SetUp() override {
        GitTest::SetUp();
        repo.emplace(root() / "r");
        repo->commit_file("a", "1");
        repo->git({"checkout", "-q", "-b", "topic"});
        fs::create_directories(fakes());
        gh_env.emplace("CORVEX_FAKE_GH", fakes().string());
        glab_env.emplace("CORVEX_FAKE_GLAB", fakes().string());
    }
    fs::path fakes() const { return root() / "fakes"; }
    void scenario(const Json& s) { test::write_file(fakes() / "scenario.json", s.dump()); }
    // The logged calls of the fakes.
    std::vector<Json> calls() const {
        std::vector<Json> out;
        std::string log = test::read_file(fakes() / "calls.jsonl");
        for (size_t start = 0; start < log.size();) {
            auto nl = log.find('\n', start);
            out.push_back(Json::parse(log.substr(start, nl - start)));
            start = nl + 1;
        }
        return out;
    }
    std::optional<GitRepo> repo;
    std::optional<test::ScopedEnv> gh_env, glab_env;
};

TEST_F(GitPullRequestTest, RefusalsInTheOrderOfTheChecks) {
    struct Case {
        fs::path cwd;
        const char* kind;
        std::string title;
        std::optional<std::string> base;
        const char* error;
    };
    const Case cases[] = {
        {root(), "github", "t", std::nullopt, "This folder is not a git repository."},
        {repo->path(), "github", " \t\x01\n ", std::nullopt, "Give the request a title."},
        {repo->path(), "github", "t", "ma in", "That base branch name cannot be used."},
        {repo->path(), "github", "t", "-main", "That base branch name cannot be used."},
        {repo->path(), "other", "t", " main ", "Pull requests need a GitHub, GitLab, Bitbucket, Azure DevOps, Gitea or Forgejo remote."},
        {repo->path(), "github", "t", std::nullopt, "GitHub CLI (gh) is not installed."},
        {repo->path(), "gitlab", "t", std::nullopt, "GitLab CLI (glab) is not installed."},
        {repo->path(), "bitbucket", "t", std::nullopt, "No Bitbucket, Azure DevOps, Gitea or Forgejo remote was found."},
    };
    for (const auto& c : cases) {
        auto r = pr_create(c.cwd, c.kind, c.title, "body", c.base, false);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().message, c.error);
    }
    EXPECT_EQ(pr_status(repo->path(), "github"), nullptr);
    EXPECT_EQ(pr_status(repo->path(), "other"), nullptr);
}

TEST_F(GitPullRequestTest, GitHubGetsALongBodyByteForByteFromAFile) {
    install_fake("gh");
    scenario({{"pr create", {{"stdout", "Creating pull request\nhttps://github.com/o/r/pull/7.\n"}}}});
    const std::string unit_raw = "ab'c\"\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e\t\r\n";  // é € 𝄞
    const std::string unit_clean = "ab'c\"\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e\t\n";  // 10 characters
    std::string body, expected;
    for (int i = 0; i < 6001; ++i) body += unit_raw;
    for (int i = 0; i < 6000; ++i) expected += unit_clean;
    const std::string title = std::string(300, 't') + "it's";

    // Directly, then through the companion's "raw" command, where the whole
    // line is quoted once more.
    std::optional<test::FakeCorvex> companion;
    for (int n = 0; n < 2; ++n) {
        if (n == 1) companion.emplace(bin(), root());
        auto r = pr_create(repo->path(), "github", "  " + title, body, std::string(" main "), true);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->dump(), R"({"url":"https://github.com/o/r/pull/7","output":"Creating pull request\nhttps://github.com/o/r/pull/7."})");
        auto log = calls();
        ASSERT_EQ(log.size(), static_cast<size_t>(n + 1));
        const auto argv = log[n]["argv"].get<std::vector<std::string>>();
        ASSERT_EQ(argv.size(), 9u);
        EXPECT_EQ(argv[3], std::string(250, 't'));
        EXPECT_EQ(argv[4], "--body-file");
        EXPECT_EQ(std::vector<std::string>(argv.begin() + 6, argv.end()),
                  (std::vector<std::string>{"--base", "main", "--draft"}));
        EXPECT_EQ(test::read_file(fakes() / ("body-" + std::to_string(n))), expected);
        EXPECT_FALSE(fs::exists(argv[5]));  // the private file is gone
    }
    ASSERT_EQ(companion->runs().size(), 1u);
    EXPECT_EQ(companion->runs()[0][0], "raw");
}

TEST_F(GitPullRequestTest, GitLabUsesTheDescriptionFileWhenItsGlabHasIt) {
    install_fake("glab");
    repo->git({"remote", "add", "origin", "git@gitlab.example.com:group/sub/project.git"});
    scenario({{"mr create", {{"stdout", "!3 opened\nhttps://gitlab.example.com/group/sub/project/-/merge_requests/3\n"}}}});
    auto r = pr_create(repo->path(), "gitlab", "A title", "it's the body", std::nullopt, false);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["url"], "https://gitlab.example.com/group/sub/project/-/merge_requests/3");
    auto argv = calls()[0]["argv"].get<std::vector<std::string>>();
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 8),
              (std::vector<std::string>{"mr", "create", "-R", "group/sub/project", "--yes", "--title", "A title",
                                        "--description-file"}));
    EXPECT_EQ(test::read_file(fakes() / "description-0"), "it's the body");

    // An older glab takes a short description inline and refuses a long one.
    scenario({{"old", true}});
    ASSERT_TRUE(pr_create(repo->path(), "gitlab", "t", "short 'one'", std::string("dev"), false));
    argv = calls()[1]["argv"].get<std::vector<std::string>>();
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 6, argv.end()),
              (std::vector<std::string>{"t", "--description", "short 'one'", "--target-branch", "dev"}));
    auto long_body = pr_create(repo->path(), "gitlab", "t", std::string(kMaxInlineBody, 'x'), std::nullopt, false);
    ASSERT_FALSE(long_body);
    EXPECT_EQ(long_body.error().message,
              "This glab cannot take so long a description. Update glab (newer versions read it from a file) and try again.");
    EXPECT_EQ(calls().size(), 2u);
}

TEST_F(GitPullRequestTest, StatusRecordsFromEitherClient) {
    install_fake("gh");
    install_fake("glab");
    scenario({{"pr view", {{"stdout", R"({"url":"https://github.com/o/r/pull/7","number":7,"state":"OPEN","title":"T"})"}}},
              {"mr view", {{"stdout", "note first\n{\"web_url\":\"https://gl/x/-/merge_requests/2\",\"iid\":2,"
                                      "\"state\":\"opened\",\"title\":\"G\",\"draft\":true}\n"}}}});
    EXPECT_EQ(pr_status(repo->path(), "github").dump(),
              R"({"url":"https://github.com/o/r/pull/7","number":7,"state":"OPEN","title":"T","draft":null})");
    EXPECT_EQ(pr_status(repo->path(), "gitlab").dump(),
              R"({"url":"https://gl/x/-/merge_requests/2","number":2,"state":"opened","title":"G","draft":true})");
    EXPECT_EQ(calls()[0]["argv"].get<std::vector<std::string>>(),
              (std::vector<std::string>{"pr", "view", "--json", "url,number,state,title,isDraft"}));

    scenario({{"pr view", {{"stdout", "no pull requests found"}, {"exit", 1}}}, {"mr view", {{"stdout", "not json"}}}});
    EXPECT_EQ(pr_status(repo->path(), "github"), nullptr);
    EXPECT_EQ(pr_status(repo->path(), "gitlab"), nullptr);
}

TEST_F(GitPullRequestTest, RestForgesNeedABranchAndASignIn) {
    repo->git({"remote", "add", "origin", "git@bitbucket.org:team/app.git"});
    repo->git({"checkout", "-q", "--detach"});
    EXPECT_EQ(pr_create(repo->path(), "bitbucket", "t", "", std::nullopt, false).error().message,
              "Check out a branch to open a pull request.");
    EXPECT_EQ(pr_status(repo->path(), "bitbucket"), nullptr);
    repo->git({"checkout", "-q", "topic"});
    auto r = pr_create(repo->path(), "bitbucket", "t", "", std::nullopt, false);
    ASSERT_FALSE(r);
    // No credential helper knows the forge: nothing is sent.
    EXPECT_TRUE(r.error().message.starts_with("No sign-in for bitbucket.org: authentication required."))
        << r.error().message;
    EXPECT_EQ(pr_status(repo->path(), "bitbucket"), nullptr);
}

}  // namespace
}  // namespace corvex::git
