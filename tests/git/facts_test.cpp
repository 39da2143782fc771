#include "git/facts.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/unique_fd.hpp"
#include "git/git_fixture.hpp"

namespace corvex::git {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using test::GitRepo;
using test::GitTest;

TEST(GitFacts, HostAndKindOfRemoteUrls) {
    struct Case {
        const char* url;
        const char* host;
        const char* kind;
    };
    const Case cases[] = {
        {"git@GitHub.com:o/r.git", "github.com", "github"},
        {"https://user:pw@gitlab.example.com:8443/g/p.git", "gitlab.example.com", "gitlab"},
        {"https://code.mygitlab-mirror.io/g/p", "code.mygitlab-mirror.io", "gitlab"},
        {"https://github-gitlab.example.com/o/r", "github-gitlab.example.com", "github"},
        {"git@bitbucket.org:team/app.git", "bitbucket.org", "bitbucket"},
        {"https://dev.azure.com/org/p/_git/r", "dev.azure.com", "azure"},
        {"https://codeberg.org/o/r", "codeberg.org", "gitea"},
        {"https://example.com/o/r", "example.com", "other"},
        {"/srv/repos/r.git", "", "other"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(host_of(c.url), c.host) << c.url;
        EXPECT_EQ(remote_kind(c.url), c.kind) << c.url;
    }
}

TEST(GitFacts, NameRule) {
    const std::string n249(249, 'a');
    const std::string n250(250, 'a');
    for (const std::string& ok : {std::string("main"), std::string("feature/x_1.2+rc@v"), n249})
        EXPECT_TRUE(name_ok(ok)) << ok;
    for (const std::string& bad : {std::string(), n250, std::string("-x"), std::string("+x"), std::string("a..b"),
                                   std::string("a b"), std::string("brañch"), std::string("it's"), std::string("a;b")})
        EXPECT_FALSE(name_ok(bad)) << bad;
}

TEST(GitFacts, FirstUrl) {
    EXPECT_EQ(first_url("Created: (https://github.com/o/r/pull/7)."), std::nullopt);
    EXPECT_EQ(first_url("opened https://github.com/o/r/pull/7)."), "https://github.com/o/r/pull/7");
    EXPECT_EQ(first_url("a\nhttp://h/x,\nhttps://later"), "http://h/x");
    EXPECT_EQ(first_url("no address"), std::nullopt);
}

TEST(GitFacts, GlabProjectPath) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"git@gitlab.com:group/sub/project.git", "group/sub/project"},
        {"https://***@gitlab.example.com/group/project/", "group/project"},
        {"https://gitlab.com/project", std::nullopt},
        {"https://gitlab.com/group//project", std::nullopt},
        {"https://gitlab.com", std::nullopt},
        {"https://gitlab.com/gr oup/p", std::nullopt},
    };
    for (const auto& [url, path] : cases) EXPECT_EQ(glab_project_path(url), path) << url;
}

TEST(GitFacts, TopInSpelling) {
    struct Case {
        const char* folder;
        const char* prefix;
        bool fold;
        std::optional<std::string> top;
    };
    const Case cases[] = {
        {"C:\\Work\\App\\src\\", "src/", false, "C:\\Work\\App"},
        {"C:\\Work\\App\\src\\", "src/", true, "C:\\Work\\App"},
        {"c:/work/app/SRC", "src/", true, "c:/work/app"},
        {"c:/work/app/SRC", "src/", false, std::nullopt},
        {"/home/me/App/", "", false, "/home/me/App"},
        {"/home/me/App/a/b", "a/b/", false, "/home/me/App"},
        {"/src", "src/", false, std::nullopt},
        {"/home/me/xsrc", "src/", false, std::nullopt},
        {"src", "src/", false, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(top_in_spelling(c.folder, c.prefix, c.fold), c.top) << c.folder;
}

class GitFactsRepoTest : public GitTest {};

TEST_F(GitFactsRepoTest, RemotesOneRecordPerNameFetchUrlFirst) {
    GitRepo repo(root() / "r");
    repo.git({"remote", "add", "origin", "https://user:tok@gitlab.example.com/g/p.git"});
    repo.git({"remote", "set-url", "--push", "origin", "git@github.com:o/r.git"});
    repo.git({"remote", "add", "fork", "git@bitbucket.org:t/a.git"});
    EXPECT_EQ(remotes(repo.path()).dump(),
              R"([{"name":"fork","url":"git@bitbucket.org:t/a.git","host":"bitbucket.org","kind":"bitbucket"},)"
              R"({"name":"origin","url":"https://***@gitlab.example.com/g/p.git","host":"gitlab.example.com","kind":"gitlab"}])");
    auto urls = remote_urls(repo.path());
    ASSERT_TRUE(urls);
    EXPECT_EQ(urls->size(), 4u);
    EXPECT_EQ(std::count(urls->begin(), urls->end(), "git@github.com:o/r.git"), 1);
    EXPECT_EQ(remote_url_of(repo.path(), "gitlab"), "https://user:tok@gitlab.example.com/g/p.git");
    EXPECT_EQ(glab_repo_flag(repo.path()), " -R 'g/p'");
    EXPECT_EQ(remote_urls(root() / "missing"), std::nullopt);
    EXPECT_EQ(remotes(root()).dump(), "[]");
}

TEST_F(GitFactsRepoTest, DefaultBranchOfTheMainRemote) {
    GitRepo repo(root() / "r");
    const std::string c = repo.commit_file("a", "1");
    repo.git({"remote", "add", "upstream", "https://example.invalid/u.git"});
    repo.git({"remote", "add", "yours", "https://example.invalid/f.git"});
    EXPECT_EQ(default_branch(repo.path(), remotes(repo.path())), std::nullopt);
    repo.git({"update-ref", "refs/remotes/upstream/master", c});
    repo.git({"update-ref", "refs/remotes/yours/main", c});
    EXPECT_EQ(default_branch(repo.path(), remotes(repo.path())), "master");  // upstream listed first
    repo.git({"update-ref", "refs/remotes/upstream/main", c});
    EXPECT_EQ(default_branch(repo.path(), remotes(repo.path())), "main");
    repo.git({"update-ref", "refs/remotes/upstream/release/v2", c});
    repo.git({"symbolic-ref", "refs/remotes/upstream/HEAD", "refs/remotes/upstream/release/v2"});
    EXPECT_EQ(default_branch(repo.path(), remotes(repo.path())), "release/v2");
    repo.git({"remote", "add", "origin", "https://example.invalid/o.git"});
    EXPECT_EQ(default_branch(repo.path(), remotes(repo.path())), std::nullopt);
}

TEST_F(GitFactsRepoTest, TopFolders) {
    GitRepo repo(root() / "r");
    fs::create_directories(repo.path() / "a" / "b");
    const std::string top = fs::canonical(repo.path()).string();
    EXPECT_EQ(worktree_top(repo.path() / "a" / "b"), (repo.path()).string());
    EXPECT_EQ(worktree_top(repo.path().string() + "//"), repo.path().string());
    EXPECT_EQ(toplevel(repo.path() / "a"), top);
    EXPECT_EQ(worktree_top(root()), std::nullopt);
    auto outside = root_of(root());
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().message, "This folder is not a git repository.");
    EXPECT_FALSE(root_of(""));
}

TEST_F(GitFactsRepoTest, RemoteAnswersNoForAnUnansweringHostAndRemembersIt) {
    GitRepo repo(root() / "r");
    EXPECT_FALSE(remote_answers(repo.path()));  // no remotes: at once

    // A loopback port that takes connections and never says a word.
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 8), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    repo.git({"remote", "add", "origin", "ssh://git@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/r.git"});

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(remote_answers(repo.path()));
    const auto first = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(first, 3500ms);
    EXPECT_LT(first, 30s);  // only a hang guard
    // The probe connected; the kernel queued it. Asked again, the answer is
    // the one remembered: nothing connects a second time.
    const auto queued_connections = [&] {
        int n = 0;
        while (UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC))) ++n;
        return n;
    };
    const int flags = ::fcntl(listener.get(), F_GETFL);
    ASSERT_EQ(::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK), 0);
    EXPECT_GE(queued_connections(), 1);
    EXPECT_FALSE(remote_answers(repo.path() / ".git" / ".."));
    EXPECT_EQ(queued_connections(), 0);
}

TEST_F(GitFactsRepoTest, RemoteAnswersYesForAReachableOrigin) {
    make_origin_and_clone();
    EXPECT_TRUE(remote_answers(work()));
}

}  // namespace
}  // namespace corvex::git
