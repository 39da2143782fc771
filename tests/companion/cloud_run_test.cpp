// The two runners of `cor-vex` for features beyond the client: the login
// shell's command line and the executable with standard input, placed in the
// project root, bounded by a deadline and noted in the call record.
#include "companion/cloud_run.hpp"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "companion/instance.hpp"
#include "../companion/companion_fixture.hpp"

namespace corvex::instance {
namespace {

using namespace std::chrono_literals;
using test::CompanionTest;

class CloudRun : public CompanionTest {
protected:
    void SetUp() override {
        CompanionTest::SetUp();
        // The system profile sets PATH afresh for a login shell.
        test::write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"; export PATH\n");
        project = root() / "project";
        fs::create_directories(project);
    }
    void TearDown() override {
        testing::set_shell_limit(0ns);
        CompanionTest::TearDown();
    }
    fs::path fake_program_path(const std::string& name) { return bin() / name; }
    fs::path project;
};

TEST_F(CloudRun, ShellLineRunsInTheProjectRootAndIsNoted) {
    test::ScopedEnv inherited("COR_VEX_PROJECT_ROOT", "/somewhere/else");
    fake->scenario({{"cli", {{{"args", {"status", "a b"}}, {"stdout", "fine\n"}, {"stderr", "note\n"}, {"exit", 4}}}}});
    auto ran = run("cor-vex status 'a b'", project / ".");
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_FALSE(ran->success);
    EXPECT_EQ(ran->out, "fine\n");
    EXPECT_EQ(ran->err, "note\n");
    Json entry = fake->run_entries().back();
    EXPECT_EQ(entry["cwd"], project.string());
    EXPECT_EQ(entry["env"]["COR_VEX_PROJECT_ROOT"], project.string());
    EXPECT_EQ(entry["env"]["NO_COLOR"], "1");

    ASSERT_TRUE(run("cor-vex status 'a b'", home()));
    entry = fake->run_entries().back();
    EXPECT_EQ(entry["cwd"], home().string());
    EXPECT_FALSE(entry["env"].contains("COR_VEX_PROJECT_ROOT")) << "the home folder is no project; none is inherited";

    auto record = instance::calls();
    ASSERT_TRUE(record);
    ASSERT_EQ(record->labels.count("cli status"), 1u);
    EXPECT_EQ(record->labels.at("cli status").calls, 2u);
    EXPECT_EQ(record->labels.at("cli status").failed, 2u);
}

TEST_F(CloudRun, DirectRunFeedsStandardInputAndDecodesLossily) {
    fake->scenario({{"cli", {{{"args", {"echo-in"}}, {"stdout", "ok "}, {"stdout_hex", "ff0a"}}}}});
    auto ran = run_argv_env({"echo-in"}, project, std::string("SECRET=1\n"), 5s, {{"EXTRA", "a"}, {"EXTRA", "b"}});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_TRUE(ran->success);
    EXPECT_EQ(ran->out, "ok \xef\xbf\xbd\n");
    const Json entry = fake->run_entries().back();
    EXPECT_EQ(entry["stdin"], "SECRET=1\n");
    EXPECT_EQ(entry["env"]["EXTRA"], "b") << "a later pair wins";

    fs::remove(fake->program());
    EXPECT_EQ(run_argv_env({"echo-in"}, project, std::nullopt, 5s, {}), std::unexpected(std::string(kNotFound)));
}

TEST_F(CloudRun, OverrunIsNotAnAnswer) {
    fake->scenario({{"cli", {{{"args", {"slow"}}, {"hang", true}}}}});
    testing::set_shell_limit(300ms);
    EXPECT_EQ(run("cor-vex slow", project), std::unexpected(std::string(kLate)));
    EXPECT_EQ(run_argv_env({"slow"}, project, std::nullopt, 300ms, {}), std::unexpected(std::string(kLate)));
}

TEST_F(CloudRun, AProgramThatIgnoresItsInputDoesNotEndThisProcess) {
    // Far more than a pipe holds: the writer meets a closed pipe.
    const std::string input(4 << 20, 'i');
    auto ran = wait_child_with(process::Command("/bin/true"), project, input, 5s);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_TRUE(ran->success);
    std::this_thread::sleep_for(200ms);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

}  // namespace
}  // namespace corvex::instance

namespace corvex::instance {
namespace {

// Processes of the group `pgid` that still run (zombies waiting for their
// reaper do not).
int live_members(pid_t pgid) {
    int live = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = test::read_file(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        int group = 0;
        if (std::sscanf(stat.c_str() + close + 2, "%c %d %d", &state, &ppid, &group) != 3) continue;
        if (group == pgid && state != 'Z' && state != 'X') ++live;
    }
    return live;
}

TEST_F(CloudRun, ADeadlineEndsTheWholeGroupEvenWhenAGrandchildHoldsThePipes) {
    fake->scenario({{"cli", {{{"args", {"slow"}}, {"child_holds_stdout", 60}, {"hang", true}}}}});
    // Long enough for the fake to start and log its run on a loaded machine.
    testing::set_shell_limit(3s);
    EXPECT_EQ(run_argv({"slow"}, project), std::unexpected(std::string(kLate)));
    const auto entries = fake->run_entries();
    ASSERT_FALSE(entries.empty());
    const pid_t group = entries.back()["pid"].get<pid_t>();
    // The group was sent its kill; a member busy on another core leaves /proc a moment later.
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (live_members(group) > 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(live_members(group), 0) << "a process of the run's group is left";
}

TEST_F(CloudRun, OutputPastTheCapIsAFailureNotHalfAnAnswer) {
    fake->scenario({{"cli", {{{"args", {"flood"}}, {"bytes", 65 << 20}}}}});
    EXPECT_EQ(run_argv({"flood"}, project), std::unexpected(std::string(kTooMuch)));
}

TEST_F(CloudRun, TheLineRunsInBashNotInALoginShellOfOtherRules) {
    // A login shell that reads -c lines by rules of its own (as fish and nu
    // do) but captures the login environment like any other.
    const fs::path odd = fake_program_path("oddshell");
    test::write_file(odd, "#!/bin/bash\n"
                          "if [ \"$1\" = -l ]; then exec /bin/bash \"$@\"; fi\n"
                          "echo \"oddshell: cannot read this line\" >&2; exit 127\n");
    fs::permissions(odd, fs::perms::owner_all);
    test::ScopedEnv shell("SHELL", odd.string());
    fake->scenario({{"cli", {{{"args", {"echo", "a b", "x y", "it's"}}, {"stdout", "whole\n"}}}}});
    auto ran = run("cor-vex echo 'a b' \"$(printf 'x y')\" 'it'\\''s'", project);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_TRUE(ran->success) << ran->err;
    EXPECT_EQ(ran->out, "whole\n");
}

TEST_F(CloudRun, AMissingCompanionIsOneFailedCallAndSaysSo) {
    fs::remove(fake->program());
    auto direct = run_argv({"cloud", "status"}, project);
    ASSERT_FALSE(direct);
    EXPECT_TRUE(is_not_installed(direct.error()));
    auto shell = run("cor-vex cloud status", project);
    ASSERT_TRUE(shell) << shell.error();
    EXPECT_FALSE(shell->success);
    EXPECT_TRUE(is_not_installed(shell->err)) << shell->err;
    auto record = instance::calls();
    ASSERT_TRUE(record);
    ASSERT_EQ(record->labels.count("cli cloud status"), 1u);
    EXPECT_EQ(record->labels.at("cli cloud status").calls, 2u);
    EXPECT_EQ(record->labels.at("cli cloud status").failed, 2u);
}

}  // namespace
}  // namespace corvex::instance
