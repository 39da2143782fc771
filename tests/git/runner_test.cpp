#include "git/runner.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "companion/instance.hpp"
#include "git/git_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_corvex.hpp"

namespace corvex::git {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using test::GitRepo;
using test::GitTest;

TEST(GitMask, HidesUserInformationOfUrlsOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"fatal: could not read from https://user:tok3n@github.com/o/r.git/info",
         "fatal: could not read from https://***@github.com/o/r.git/info"},
        {"https://host/path@not-user", "https://host/path@not-user"},
        {"https://a@b@host:8443/x", "https://***@host:8443/x"},
        {"git@github.com:o/r.git", "git@github.com:o/r.git"},
        {"no address here", "no address here"},
        {"'ssh://me@h' \"http://u:p@h2\" x://@", "'ssh://***@h' \"http://***@h2\" x://***@"},
        {"two https://a@h1 and https://b@h2", "two https://***@h1 and https://***@h2"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(mask(in), out) << in;
}

TEST(GitWithBatchMode, AddsBatchModeOnlyToPlainSsh) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"  ssh -i ~/.ssh/key  ", "ssh -i ~/.ssh/key -o BatchMode=yes"},
        {"/usr/bin/ssh -p 22", "/usr/bin/ssh -p 22 -o BatchMode=yes"},
        {"'ssh'", "'ssh' -o BatchMode=yes"},
        {"C:\\Tools\\SSH.EXE -v", "C:\\Tools\\SSH.EXE -v -o BatchMode=yes"},
        {"SSH -v", std::nullopt},
        {"ssh -o batchmode=no", std::nullopt},
        {"ssh -o BatchMode=yes", std::nullopt},
        {"my-ssh-wrapper", std::nullopt},
        {"ssh -i $HOME/key", std::nullopt},
        {"ssh -v; rm x", std::nullopt},
        {"\"C:\\Program Files\\ssh.exe\" -v", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(with_batch_mode(in), out) << in;
}

TEST(GitTextHelpers, TailQuotingLabelsAndShownText) {
    std::string thirty;
    for (int i = 1; i <= 30; ++i) thirty += "line " + std::to_string(i) + "\r\n\n  \n";
    std::string last12;
    for (int i = 19; i <= 30; ++i) last12 += (i > 19 ? "\n" : "") + ("line " + std::to_string(i));
    EXPECT_EQ(tail(thirty, 12), last12);
    EXPECT_EQ(tail("", 12), "");

    const std::vector<std::string> words = {"it's done", "a;b", "$(x)\n`y`"};
    EXPECT_EQ(quoted(words), "'it'\\''s done' 'a;b' '$(x)\n`y`'");

    EXPECT_EQ(call_label("git push -u origin"), "cli raw git push");
    EXPECT_EQ(call_label("  gh  "), "cli raw gh");
    EXPECT_EQ(call_label(""), "cli raw ");

    EXPECT_EQ(shown(" a\tb\x7f\n ", 120), "ab");
    EXPECT_EQ(shown(std::string(300, 'x'), 120), std::string(120, 'x'));
    EXPECT_EQ(shown("ééé", 2), "éé");
}

class GitRunnerTest : public GitTest {};

TEST_F(GitRunnerTest, ReadFailuresAreGitsOwnMaskedErrorOrTheStartError) {
    GitRepo repo(root() / "r");
    auto missing = git::git(repo.path(), {"rev-parse", "--verify", "-q", "nothing"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "");  // exit 1, empty standard error

    repo.git({"remote", "add", "origin", "https://user:secret@example.invalid/r.git"});

    auto start = git::git(root() / "no-such-folder", {"status"});
    ASSERT_FALSE(start);
    EXPECT_TRUE(start.error().message.starts_with("git: ")) << start.error().message;

    auto url = git::git_line(repo.path(), {"remote", "get-url", "origin"});
    ASSERT_TRUE(url);
    EXPECT_EQ(mask(*url), "https://***@example.invalid/r.git");
}

TEST_F(GitRunnerTest, BatchSshCommandFollowsTheLookupOrder) {
    GitRepo repo(root() / "r");
    test::ScopedEnv no_cmd("GIT_SSH_COMMAND", std::nullopt);
    test::ScopedEnv no_ssh("GIT_SSH", std::nullopt);
    EXPECT_EQ(batch_ssh_command(repo.path(), nullptr), "ssh -o BatchMode=yes");

    repo.git({"config", "core.sshCommand", "ssh -p 2222"});
    EXPECT_EQ(batch_ssh_command(repo.path(), nullptr), "ssh -p 2222 -o BatchMode=yes");
    repo.git({"config", "--unset", "core.sshCommand"});

    {
        test::ScopedEnv only_git_ssh("GIT_SSH", "/usr/bin/plink");
        EXPECT_EQ(batch_ssh_command(repo.path(), nullptr), std::nullopt);
    }
    test::ScopedEnv own("GIT_SSH_COMMAND", "ssh -i key");
    EXPECT_EQ(batch_ssh_command(repo.path(), nullptr), "ssh -i key -o BatchMode=yes");
    const shellenv::EnvMap blank{{"GIT_SSH_COMMAND", "  "}};
    EXPECT_EQ(batch_ssh_command(repo.path(), &blank), "ssh -o BatchMode=yes");
    const shellenv::EnvMap wrapper{{"GIT_SSH_COMMAND", "wrapper"}};
    EXPECT_EQ(batch_ssh_command(repo.path(), &wrapper), std::nullopt);
}

TEST_F(GitRunnerTest, ChangesRunInTheLoginShellWithEveryPromptOff) {
    GitRepo repo(root() / "r");
    auto ran = run_write(repo.path(),
                         "pwd; for v in NO_COLOR GIT_TERMINAL_PROMPT GH_PROMPT_DISABLED GLAB_NO_PROMPT GIT_EDITOR "
                         "GIT_LITERAL_PATHSPECS GIT_SSH_COMMAND; do eval echo $v=\\$$v; done; echo oops >&2");
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_TRUE(ran->ok);
    EXPECT_EQ(ran->text, fs::canonical(repo.path()).string() +
                             "\nNO_COLOR=1\nGIT_TERMINAL_PROMPT=0\nGH_PROMPT_DISABLED=1\nGLAB_NO_PROMPT=1\n"
                             "GIT_EDITOR=true\nGIT_LITERAL_PATHSPECS=1\nGIT_SSH_COMMAND=ssh -o BatchMode=yes\noops");
}

TEST_F(GitRunnerTest, FailedChangesAnswerTheirLastLinesOrASentence) {
    auto silent = write(root(), "exit 3");
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().message, "The command failed.");

    auto noisy = write(root(), "i=1; while [ $i -le 30 ]; do echo \"l$i https://u:p@h/x\"; i=$((i+1)); done; exit 1");
    ASSERT_FALSE(noisy);
    std::string expected;
    for (int i = 19; i <= 30; ++i) expected += (i > 19 ? "\n" : "") + ("l" + std::to_string(i) + " https://***@h/x");
    EXPECT_EQ(noisy.error().message, expected);

    auto ok = write(root(), "printf 'out \\n'; printf ' err' >&2");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "out\nerr");
}

TEST_F(GitRunnerTest, WithTheCompanionTheLineRunsThroughItsRawCommand) {
    test::FakeCorvex companion(bin(), root());
    const std::string line = "printf '%s|' " + sq("it's") + " " + sq("a\"b $x `y`") + "; exit 3";
    auto ran = run_write(root(), line);
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_FALSE(ran->ok);
    EXPECT_EQ(ran->text, "it's|a\"b $x `y`|");
    EXPECT_EQ(companion.runs(), (std::vector<std::vector<std::string>>{{"raw", line}}));
    ASSERT_TRUE(run_write(root(), "git --version"));

    auto calls = instance::calls();
    ASSERT_TRUE(calls);
    EXPECT_EQ(calls->labels.at("cli raw printf '%s|'").calls, 1u);
    EXPECT_EQ(calls->labels.at("cli raw printf '%s|'").failed, 1u);
    EXPECT_EQ(calls->labels.at("cli raw git --version").failed, 0u);
}

// Whether `pid` ends (or is left a zombie) before the hang guard.
bool gone(pid_t pid) {
    return test::eventually([pid] {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        auto paren = line.rfind(')');
        return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
    });
}

TEST_F(GitRunnerTest, AChangePastItsLimitIsStoppedWithEverythingItStarted) {
    const auto pidfile = root() / "grandchild.pid";
    const auto started = std::chrono::steady_clock::now();
    auto ran = run_write(root(), "sleep 60 & echo $! > " + sq(pidfile.string()) + "; wait", {.limit = 1s});
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message, "The command did not finish in time and was stopped.");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 50s);  // before the sleep would end by itself
    const pid_t grandchild = std::stoi(test::read_file(pidfile));
    EXPECT_TRUE(gone(grandchild));
}

TEST_F(GitRunnerTest, ToolsAreFoundInAbsoluteLoginPathFoldersOnly) {
    fake_program("corvex-tool", "#!/bin/sh\n");
    test::write_file(bin() / "corvex-plain", "not executable");
    EXPECT_TRUE(has_tool("corvex-tool"));
    EXPECT_FALSE(has_tool("corvex-plain"));
    EXPECT_FALSE(has_tool("corvex-missing"));

    // The same folder named relatively does not count, even from inside it.
    test::write_file(home() / ".profile", "PATH=.:/usr/bin:/bin\nexport PATH\n");
    ASSERT_EQ(::chdir(bin().c_str()), 0);
    EXPECT_FALSE(has_tool("corvex-tool"));
    EXPECT_TRUE(has_tool("git"));
}

TEST_F(GitRunnerTest, TextFilesArePrivateAndRemoved) {
    fs::path kept;
    {
        auto file = TextFile::create("it's\r\n ünïcode");
        ASSERT_TRUE(file);
        kept = file->path();
        EXPECT_EQ(test::mode_of(kept), 0600u);
        EXPECT_EQ(test::read_file(kept), "it's\r\n ünïcode");
    }
    EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
}  // namespace corvex::git
