#include "remote/runner.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "support/sshd.hpp"

namespace corvex::remote {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The names of this process's descendants that are ssh clients.
std::vector<pid_t> ssh_children() {
    std::vector<pid_t> out;
    for (pid_t pid : test::descendants_of(::getpid())) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
        std::string comm;
        std::getline(in, comm);
        if (comm == "ssh") out.push_back(pid);
    }
    return out;
}

class SshRunner : public test::SshdTest {};

TEST_F(SshRunner, AnEmptyScriptIsAnEmptySuccess) {
    auto out = run(sshd->alias(), "", 20s);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->out, "");
    EXPECT_EQ(out->err, "");
    EXPECT_EQ(out->code, 0);
    EXPECT_TRUE(out->ok);
}

TEST_F(SshRunner, OutputsCodesAndErrorText) {
    auto out = run(sshd->alias(), "printf '\\n  spaced line  \\n\\n' >&2; printf 'a\\0b'; exit 7", 20s);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->err, "spaced line");
    EXPECT_EQ(out->out, std::string("a\0b", 3));
    EXPECT_EQ(out->code, 7);
    EXPECT_FALSE(out->ok);

    // An error stream that is not UTF-8 is dropped; standard output keeps every byte.
    auto bad = run(sshd->alias(), "printf 'x\\377y'; printf 'e\\377' >&2", 20s);
    ASSERT_TRUE(bad) << bad.error();
    EXPECT_EQ(bad->out, "x\xffy");
    EXPECT_EQ(bad->err, "");
}

TEST_F(SshRunner, ALargeScriptIsFedWhileTheOutputIsRead) {
    // Both directions beyond a pipe's buffer at once: a writer that waited
    // for the reader (or the other way round) would hang until the limit.
    std::string script = "head -c 3000000 /dev/zero | tr '\\0' x\n";
    for (int i = 0; i < 20000; ++i) script += "# padding line that the host's bash reads and ignores\n";
    script += "echo done >&2\n";
    auto out = run(sshd->alias(), script, 60s);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->out.size(), 3000000u);
    EXPECT_EQ(out->err, "done");
}

TEST_F(SshRunner, TheLimitEndsTheClientAndNamesWholeSeconds) {
    const auto start = std::chrono::steady_clock::now();
    auto out = run(sshd->alias(), "sleep 30", 1500ms);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "sshd-test did not answer within 1 s");
    EXPECT_GE(took, 1500ms);
    EXPECT_LT(took, 25s);  // before the remote sleep would end by itself
    EXPECT_TRUE(ssh_children().empty());
}

TEST_F(SshRunner, AnOutputPastTheCapIsAnError) {
    auto out = run(sshd->alias(), "head -c " + std::to_string(kOutputCap + 1) + " /dev/zero", 60s);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "sshd-test answered more than 64 MiB");
    EXPECT_TRUE(ssh_children().empty());
    auto exact = run(sshd->alias(), "head -c " + std::to_string(kOutputCap) + " /dev/zero", 60s);
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->out.size(), kOutputCap);
}

TEST_F(SshRunner, ThePreludeCachesThePathOnTheHost) {
    const fs::path env = sshd->host_home() / ".local/share/cloud-remote/path.env";
    auto first = run(sshd->alias(), "echo \"$PATH\"", 20s);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->out.starts_with(sshd->host_home().string() + "/.local/bin:" + sshd->host_home().string() +
                                       "/.cargo/bin:"))
        << first->out;
    ASSERT_TRUE(fs::exists(env));
    EXPECT_EQ(test::mode_of(env), 0600u);
    EXPECT_TRUE(test::read_file(env).starts_with("export PATH="));
    // A cached file is sourced as it is, not rebuilt.
    test::write_file(env, "export PATH=/cached-marker:/usr/bin:/bin\n");
    auto second = run(sshd->alias(), "echo \"$PATH\"", 20s);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->out, "/cached-marker:/usr/bin:/bin\n");
    EXPECT_EQ(kPrelude.size(), 381u);
}

TEST_F(SshRunner, TheCleanRunnerHasNoPreludeAndAnEmptiedEnvironment) {
    ::setenv("CORVEX_LEAK_CHECK", "leaked", 1);
    auto out = run_clean(sshd->alias(), "echo \"$HOME|$PATH|$LC_ALL|${CORVEX_LEAK_CHECK-}|${TMUX_TMPDIR-}\"", 20s);
    ::unsetenv("CORVEX_LEAK_CHECK");
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->out, sshd->host_home().string() + "|/usr/bin:/bin|C||\n");
    EXPECT_FALSE(fs::exists(sshd->host_home() / ".local/share/cloud-remote/path.env"));
}

TEST_F(SshRunner, InvalidAliasesStartNothing) {
    for (const std::string& alias : {std::string(129, 'a'), std::string(), std::string("-oProxyCommand=x"),
                                     std::string("a b"), std::string("h\u00f6st"), std::string("..")}) {
        auto out = run(alias, "true", 5s);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), "invalid host");
        EXPECT_EQ(run_as(alias, {"true"}, "", 5s).error(), "invalid host");
    }
}

TEST_F(SshRunner, SshFailuresAreExplained) {
    // A closed port: the connection is refused.
    const auto closed = test::Sshd::free_port();
    test::write_file(home() / ".ssh/config",
                     "Host closed-port\n  HostName 127.0.0.1\n  Port " + std::to_string(closed) + "\n");
    auto refused = run("closed-port", "true", 20s);
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(refused->code, 255);
    EXPECT_EQ(explain("closed-port", refused->err),
              "closed-port cannot be reached (ssh: connect to host 127.0.0.1 port " + std::to_string(closed) +
                  ": Connection refused).");

    // A key the host does not accept.
    sshd->refuse_client_key();
    auto key = run(sshd->alias(), "true", 20s);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key->code, 255);
    EXPECT_EQ(explain(sshd->alias(), key->err),
              "sshd-test refused the key. Check the IdentityFile of \u201csshd-test\u201d in ~/.ssh/config.");

    // A host key that is not known.
    sshd->authorize_client_key();
    fs::remove(sshd->known_hosts());
    auto unknown = run(sshd->alias(), "true", 20s);
    ASSERT_TRUE(unknown) << unknown.error();
    EXPECT_EQ(unknown->code, 255);
    EXPECT_EQ(explain(sshd->alias(), unknown->err),
              "The host key of sshd-test is not known or changed. Open a shell on this computer and run \u201cssh "
              "sshd-test\u201d once to check and accept it.");
}

TEST(RemoteExplain, RowsInOrder) {
    const std::pair<std::string, std::string> rows[] = {
        {"", "h did not answer."},
        {"connect: Connection timed out\r\n", "h cannot be reached (connect: Connection timed out)."},
        {"Permission denied (publickey)\nconnect timed out", "h refused the key. Check the IdentityFile of \u201ch\u201d in ~/.ssh/config."},
        {"ssh: Could not resolve hostname h: Name or service not known",
         "h is not a known host name or ~/.ssh/config alias."},
        {"first\n  something odd  \n", "something odd"},
        {"no route\n\n", "h cannot be reached ()."},
    };
    for (const auto& [err, sentence] : rows) EXPECT_EQ(explain("h", err), sentence) << err;
}

TEST(RemoteSections, MarkerRules) {
    using M = std::map<std::string, std::string>;
    const std::pair<std::string, M> rows[] = {
        {"x\n@@a\n1\n2\n", M{{"a", "1\n2\n"}}},
        {"@@a\r\nv\r\n", M{{"a", "v\r\n"}}},
        {"@@a\nx\n@@b\ny\n@@a\nz", M{{"a", "x\nz"}, {"b", "y\n"}}},
        {"@@a\nfoo @@b\nbar\n", M{{"a", "foo \n"}, {"b", "bar\n"}}},
        {"foo @@b\nbar\n", M{}},
        {"@@a\n@@\n@@ x\n@@b c\n@@\u00e9\nend@@\n", M{{"a", "@@\n@@ x\n@@b c\n@@\u00e9\nend@@\n"}}},
        {"@@a\n@@a@@b\nq", M{{"a", "@@a\n"}, {"b", "q"}}},
        {"@@a\n\xff\n", M{{"a", "\xef\xbf\xbd\n"}}},
    };
    for (const auto& [text, want] : rows) EXPECT_EQ(sections(text), want) << text;
}

TEST(RemoteNames, OrchestratorFoldersAndJailSentence) {
    EXPECT_EQ(orch_of(std::nullopt), std::nullopt);
    EXPECT_EQ(orch_of(" corvex-orchestrator\n"), "corvex-orchestrator");
    EXPECT_EQ(orch_of(std::string(kLegacyOrchFolder)), std::string(kLegacyOrchFolder));
    EXPECT_EQ(orch_of("src"), std::nullopt);
    EXPECT_EQ(jail_err("b1", "/srv/x"), "/srv/x is outside ~/src and ~/corvex-orchestrator on b1; the app only works there.");
}

class SpawnFailures : public test::TempHomeTest {
protected:
    void TearDown() override {
        testing::forget_ssh_path();
        TempHomeTest::TearDown();
    }
};

TEST_F(SpawnFailures, LaunchErrorsAreSentences) {
    // The first absolute PATH folder holding "ssh" wins, relative ones never do.
    fake_program("ssh", "#!/nonexistent/interpreter\n");
    EXPECT_EQ(openssh_path("ssh"), (bin() / "ssh").string());
    testing::forget_ssh_path();
    auto missing = run("h", "true", 5s);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "The OpenSSH client is not installed on this computer. Install the openssh-client package, then try "
              "again.");

    ::chmod((bin() / "ssh").c_str(), 0644);
    testing::forget_ssh_path();
    auto blocked = run("h", "true", 5s);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "This computer does not let the app start ssh.");
    EXPECT_EQ(explain_spawn("ssh", Error::from_errno(ENOEXEC)), "ssh could not be started on this computer (exec format error).");

    test::ScopedEnv path("PATH", "relative/bin:" + (root() / "none").string());
    EXPECT_EQ(openssh_path("ssh-keyscan"), "/usr/bin/ssh-keyscan");
}

TEST(RemoteBaseArgs, TheFixedOptionsInOrder) {
    const std::vector<std::string> want = {
        "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "-o", "ControlMaster=no", "-o", "ControlPath=none",
        "-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=3", "-o", "ConnectTimeout=10", "-o",
        "ExitOnForwardFailure=no", "-a", "-x"};
    EXPECT_EQ(base_args(), want);
    auto c = ssh();
    EXPECT_EQ(c.program, ssh_path());
    EXPECT_EQ(c.args, want);
}

}  // namespace
}  // namespace corvex::remote
