#include "terminals/side_commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "command/registry.hpp"
#include "support/fake_claude.hpp"
#include "support/fixtures.hpp"

namespace corvex::terminals {
namespace {

namespace fs = std::filesystem;

Result<Json> call(const std::string& name, Json args = Json::object()) {
    command::Registry registry;
    register_side_commands(registry);
    command::Call c(name, std::move(args), nullptr, nullptr);
    return (*registry.find(name))(c);
}

// ---------------------------------------------------------------------------
// git_origin

class GitOrigin : public test::TempHomeTest {
protected:
    void SetUp() override {
        test::TempHomeTest::SetUp();
        // git looks no further up than the test's own tree.
        m_ceiling = std::make_unique<test::ScopedEnv>("GIT_CEILING_DIRECTORIES", root().string());
    }

private:
    std::unique_ptr<test::ScopedEnv> m_ceiling;
};

TEST_F(GitOrigin, AnswersTheOriginWithCredentialsMasked) {
    test::GitRepo repo(root() / "app");
    fs::create_directories(repo.path() / "src");
    const fs::path plain = root() / "plain";
    fs::create_directories(plain);

    EXPECT_EQ(git_origin(repo.path()).error().message, "no origin");
    EXPECT_EQ(git_origin(plain).error().message, "no origin") << "outside a repository";
    EXPECT_EQ(git_origin(root() / "absent").error().message, "no origin");

    repo.git({"remote", "add", "upstream", "https://example.invalid/up.git"});
    EXPECT_EQ(git_origin(repo.path()).error().message, "no origin") << "only origin counts";

    repo.git({"remote", "add", "origin", "https://ann:ghp_s3cret@github.com/team/app.git"});
    auto url = call("git_origin", Json{{"root", (repo.path() / "src").string()}});
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(*url, Json("https://***@github.com/team/app.git"));
    EXPECT_EQ(url->dump().find("s3cret"), std::string::npos);

    repo.git({"remote", "set-url", "origin", "git@github.com:team/app.git"});
    EXPECT_EQ(git_origin(repo.path()).value(), "git@github.com:team/app.git");
}

TEST_F(GitOrigin, AGitThatCannotStartGivesItsStartError) {
    test::GitRepo repo(root() / "app");
    test::ScopedEnv path("PATH", bin().string());
    EXPECT_EQ(call("git_origin", Json{{"root", repo.path().string()}}).error().message,
              "No such file or directory (os error 2)");
}

// ---------------------------------------------------------------------------
// claude_version

TEST(ClaudeVersionLine, IsTheLastLineThatLooksLikeAVersion) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"2.0.14 (Claude Code)\n", "2.0.14 (Claude Code)"},
        // Notices printed after the version are passed over.
        {"1.2.3\nUpdate available! Run: npm i -g\n\n", "1.2.3"},
        {"Welcome\nCLAUDE CODE version 2\nnotice: 3 plugins\n", "CLAUDE CODE version 2"},
        {"  3.0.0  \r\n", "3.0.0"},
        {"0.9\n4.0 (Claude Code)\n", "4.0 (Claude Code)"},
        {"v2.0.0\n", std::nullopt},
        {"command not found\n", std::nullopt},
        {"", std::nullopt},
        {"\n \n\t\n", std::nullopt},
    };
    for (const auto& [out, want] : cases) EXPECT_EQ(version_line(out), want) << out;
}

// The login shell puts the shared fake `claude` first on its PATH.
class ClaudeVersion : public test::TempHomeTest {
protected:
    void SetUp() override {
        test::TempHomeTest::SetUp();
        m_shell = std::make_unique<test::ScopedEnv>("SHELL", "/bin/bash");
        test::write_file(home() / ".profile", "export PATH='" + bin().string() + "':\"$PATH\"\n");
        fake = std::make_unique<test::FakeClaude>(root() / "claude");
        for (const auto& [name, value] : fake->env()) m_env.push_back(std::make_unique<test::ScopedEnv>(name, value));
    }
    void install() { fs::create_symlink(test::FakeClaude::program(), bin() / "claude"); }

    std::unique_ptr<test::FakeClaude> fake;

private:
    std::unique_ptr<test::ScopedEnv> m_shell;
    std::vector<std::unique_ptr<test::ScopedEnv>> m_env;
};

TEST_F(ClaudeVersion, RunsClaudeVersionInTheLoginShell) {
    install();
    fake->scenario({{"version", {{"stdout", "2.0.14 (Claude Code)\nA newer version is available.\n"}}}});
    auto line = call("claude_version");
    ASSERT_TRUE(line) << line.error().message;
    EXPECT_EQ(*line, Json("2.0.14 (Claude Code)"));
    EXPECT_EQ(fake->first("argv"), Json::array({"--version"}));

    fake->scenario({{"version", {{"stdout", "Claude Code 2.1\n"}}}});
    EXPECT_EQ(claude_version().value(), "Claude Code 2.1");

    // A version line from a program that failed does not count.
    fake->scenario({{"version", {{"stdout", "2.0.14 (Claude Code)\n"}, {"exit", 1}}}});
    EXPECT_EQ(claude_version().error().message, "claude not found on the login PATH");
    fake->scenario({{"version", {{"stdout", "hello\n"}}}});
    EXPECT_EQ(claude_version().error().message, "claude not found on the login PATH");
}

TEST_F(ClaudeVersion, WithoutClaudeTheLoginPathHasNone) {
    EXPECT_EQ(call("claude_version").error().message, "claude not found on the login PATH");
}

// ---------------------------------------------------------------------------
// sccache_status

class Sccache : public test::TempHomeTest {};

TEST_F(Sccache, LooksForAnExecutableOnTheLoginPath) {
    const fs::path tools = root() / "tools";
    fs::create_directories(tools);
    fake_program("login-shell", "#!/bin/sh\nprintf '__CLOUD_PATH__%s\\n' '" + tools.string() + "'\n");
    test::ScopedEnv shell("SHELL", (bin() / "login-shell").string());
    // The program's own PATH is not the login PATH.
    fake_program("sccache", "#!/bin/sh\n");

    const std::string missing = R"({"found":false,"hint":"Install sccache to share builds between worktrees."})";
    EXPECT_EQ(call("sccache_status")->dump(), missing);

    test::write_file(tools / "sccache.exe", "#!/bin/sh\n");
    fs::permissions(tools / "sccache.exe", fs::perms::owner_all);
    test::write_file(tools / "sccache", "#!/bin/sh\n");
    fs::permissions(tools / "sccache", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(sccache_status().dump(), missing) << "not executable";

    fs::permissions(tools / "sccache", fs::perms::owner_all);
    EXPECT_EQ(call("sccache_status")->dump(), R"({"found":true,"hint":""})");
}

// ---------------------------------------------------------------------------
// Host folder listings

TEST(HostListing, OnlyPlainFoldersAreProbedForGit) {
    const std::vector<ListedEntry> entries = {
        {".cache", true}, {"Tools.app", true}, {"src", true},     {"README.md", false},
        {"notes", false}, {"My.app.d", true},  {"apps", true},    {".app", true},
        {"Tools.APP", true},
    };
    EXPECT_EQ(probed_subfolders(entries), (std::vector<std::string>{"src", "My.app.d", "apps", "Tools.APP"}));
}

}  // namespace
}  // namespace corvex::terminals
