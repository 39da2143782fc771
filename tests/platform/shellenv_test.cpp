/*
 * Checks how the login shell's environment is captured, parsed, cached and used to start commands.
 * The parsers get byte strings, the cache gets a counting capture and a clock that the test moves,
 * and the last groups start real or fake shells in a temporary home. Captured text becomes a map
 * that callers share by pointer until it grows too old or a start-up file changes. SHELL and the
 * profile have to be in place before a capture, because it reads them as it runs.
 */
#include "platform/shellenv.hpp"

#include <gtest/gtest.h>

#include "companion/acp.hpp"
#include "platform/platform.hpp"
#include "support/fixtures.hpp"

namespace corvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using shellenv::EnvMap;

// ---------------------------------------------------------------------------
// Parsing what the capture script prints

TEST(ParseEnvCapture, ReadsNulSeparatedEntriesAfterTheMarker) {
    // The s suffix keeps the bytes after the first NUL, where a plain literal would end. An entry
    // splits at its first "=", so B is "x=y"; a newline stays inside its value; and of the two
    // entries for A the later one wins.
    const std::string out = "motd line\n__M__"s + "A=1\0B=x=y\0C=\0MULTI=l1\nl2\0A=2\0"s;
    auto env = shellenv::parse_env_capture(out, "__M__");
    ASSERT_TRUE(env);
    EXPECT_EQ(*env, (EnvMap{{"A", "2"}, {"B", "x=y"}, {"C", ""}, {"MULTI", "l1\nl2"}}));
}

TEST(ParseEnvCapture, LeavesOutTheCapturingShellsOwnAndInvalidEntries) {
    // The marker is followed directly by "_=/usr/bin/env", so the third underscore belongs to the
    // variable "_" and not to the marker. An entry that is not UTF-8, has no "=" or has no name is
    // left out without spoiling the ones after it.
    const std::string out = "__M___=/usr/bin/env\0PWD=/x\0OLDPWD=/y\0SHLVL=1\0BAD=\xFF\0"
                            "noequals\0=novalue\0KEEP=yes\0"s;
    auto env = shellenv::parse_env_capture(out, "__M__");
    ASSERT_TRUE(env);
    EXPECT_EQ(*env, (EnvMap{{"KEEP", "yes"}}));
}

TEST(ParseEnvCapture, NoneWithoutMarkerOrEntries) {
    EXPECT_FALSE(shellenv::parse_env_capture("A=1\0"s, "__M__"));
    EXPECT_FALSE(shellenv::parse_env_capture("noise __M__", "__M__"));
    // The marker is there, but its one entry has no "=". A map that would come out empty counts as
    // no result, so a caller can tell a failed capture from a real one.
    EXPECT_FALSE(shellenv::parse_env_capture("__M__garbage\0"s, "__M__"));
    // Half a marker is no marker.
    EXPECT_FALSE(shellenv::parse_env_capture("__M_A=1\0"s, "__M__"));
}

TEST(ParseLoginPath, LastMarkerLineDecides) {
    struct Case {
        std::string out;
        std::optional<std::string> path;
    };
    // The last marker line decides even when it is empty: the third case gives none and does not
    // go back to "/had". A marker counts at the start of a line, and a final line needs no
    // newline. Here a bad byte becomes U+FFFD, while parse_env_capture drops the whole entry.
    const Case cases[] = {
        {"\n__CLOUD_PATH__/a:/b\n", "/a:/b"},
        {"noise\n__CLOUD_PATH__/old\nmore\n__CLOUD_PATH__/new\ntrailing", "/new"},
        {"\n__CLOUD_PATH__/had\n__CLOUD_PATH__\n", std::nullopt},
        {"\r\n__CLOUD_PATH__/a:/b\r\n", "/a:/b"},
        {"__CLOUD_PATH__/no/line/end", "/no/line/end"},
        {"x__CLOUD_PATH__/not/at/start\n", std::nullopt},
        {"nothing here\n", std::nullopt},
        {"", std::nullopt},
        {"__CLOUD_PATH__/bad\xFF\n", "/bad\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(shellenv::parse_login_path(c.out), c.path) << c.out;
}

// ---------------------------------------------------------------------------
// Start-up files

class StartupFiles : public test::TempHomeTest {};

TEST_F(StartupFiles, ZshFilesFollowZdotdir) {
    const fs::path z = root() / "zdot";
    {
        test::ScopedEnv env("ZDOTDIR", z.string());
        auto files = shellenv::startup_files();
        // The order is part of the contract, since startup_states reports by the same index.
        // ZDOTDIR moves the four zsh files and leaves the bash and sh files in the home folder.
        EXPECT_EQ(files, (std::array<fs::path, 7>{z / ".zshenv", z / ".zprofile", z / ".zshrc", z / ".zlogin",
                                                  home() / ".bash_profile", home() / ".bashrc",
                                                  home() / ".profile"}));
    }
    {
        // An empty ZDOTDIR counts as unset; taken literally, it would give paths relative to the
        // working folder.
        test::ScopedEnv env("ZDOTDIR", "");
        auto files = shellenv::startup_files();
        EXPECT_EQ(files[0], home() / ".zshenv");
        EXPECT_EQ(files[2], home() / ".zshrc");
    }
}

TEST_F(StartupFiles, StateIsTheModificationTimeOrNone) {
    test::write_file(home() / ".bashrc", "");
    auto states = shellenv::startup_states();
    // Index 0 is .zshenv, which does not exist here, and index 5 is .bashrc. A missing file has no
    // state at all, which lets its creation and removal show up as changes.
    EXPECT_FALSE(states[0]);
    ASSERT_TRUE(states[5]);
    EXPECT_EQ(*states[5], fs::last_write_time(home() / ".bashrc"));
}

// ---------------------------------------------------------------------------
// The cache, with a counting capture and a clock of our own

class Cache : public test::TempHomeTest {
protected:
    int captures = 0;
    shellenv::Clock::time_point now = shellenv::Clock::now();
    // Both functions read the members above, so a test moves time by changing now. Each map holds
    // the number of its capture under "N", which tells which capture made it.
    shellenv::EnvCache cache{[this] {
                                 ++captures;
                                 return EnvMap{{"N", std::to_string(captures)}};
                             },
                             [this] { return now; }};

    // Sets the time explicitly, because a rewrite soon after the first write could leave the same
    // timestamp on a coarse file system.
    void bump_mtime(const fs::path& p) { fs::last_write_time(p, fs::last_write_time(p) + 10s); }
};

TEST_F(Cache, LastIsNoneBeforeTheFirstCapture) {
    EXPECT_EQ(cache.last(), nullptr);
    auto env = cache.get();
    EXPECT_EQ(cache.last(), env);
}

TEST_F(Cache, ReusedWhileYoungerThan1800Seconds) {
    auto first = cache.get();
    // Reading the cache must not renew it. Age counts from the capture, so the steps add up to 10,
    // then 1799, then 1800 seconds, and at exactly 1800 the map is too old.
    now += 10s;
    EXPECT_EQ(cache.get(), first);
    now += 1789s;  // 1799 s after the capture
    EXPECT_EQ(cache.get(), first);
    now += 1s;  // exactly 1800 s
    auto second = cache.get();
    EXPECT_NE(second, first);
    EXPECT_EQ(captures, 2);
    EXPECT_EQ(cache.last(), second);
    // A map already handed out never changes.
    EXPECT_EQ(first->at("N"), "1");
    EXPECT_EQ(second->at("N"), "2");
}

TEST_F(Cache, CreatingTouchingOrDeletingBashrcCapturesAgain) {
    const fs::path rc = home() / ".bashrc";
    // The clock stands still in this test, so age plays no part. The four captures are the first
    // one, then one each for the file's creation, its new time and its removal.
    auto a = cache.get();
    test::write_file(rc, "# created\n");
    auto b = cache.get();
    EXPECT_NE(b, a);
    // A second read without a change returns the same map, which shows that the new file state was
    // stored along with the capture.
    EXPECT_EQ(cache.get(), b);
    bump_mtime(rc);
    auto c = cache.get();
    EXPECT_NE(c, b);
    fs::remove(rc);
    auto d = cache.get();
    EXPECT_NE(d, c);
    EXPECT_EQ(captures, 4);
}

TEST_F(Cache, WithZdotdirOnlyItsZshrcCounts) {
    const fs::path z = root() / "zdot";
    test::write_file(z / ".zshrc", "");
    test::write_file(home() / ".zshrc", "");
    // Set before the first read, so that both reads watch the same list of files.
    test::ScopedEnv env("ZDOTDIR", z.string());
    auto first = cache.get();
    bump_mtime(home() / ".zshrc");
    EXPECT_EQ(cache.get(), first);
    bump_mtime(z / ".zshrc");
    EXPECT_NE(cache.get(), first);
    EXPECT_EQ(captures, 2);
}

// ---------------------------------------------------------------------------
// The real capture through the login shell

class LoginEnv : public test::TempHomeTest {};

TEST_F(LoginEnv, CapturesWhatTheProfileExports) {
    struct Case {
        std::string shell;
        std::string profile;
    };
    const Case cases[] = {{"/bin/sh", ".profile"}, {"/bin/bash", ".bash_profile"}};
    for (const auto& c : cases) {
        // bash falls back to .profile when it finds no .bash_profile, so the file from the sh case
        // must go, or it could hide a failure. In the first round there is nothing to remove,
        // which is no error.
        fs::remove(home() / ".profile");
        test::write_file(home() / c.profile,
                         "echo 'profile noise on stdout'\n"
                         "export CORVEX_PROFILE_MARKER='from profile'\n"
                         "export CORVEX_MULTI='line 1\nline 2=x'\n");
        test::ScopedEnv shell("SHELL", c.shell);
        test::ScopedEnv own("CORVEX_OWN_ONLY", "inherited");
        EnvMap env = shellenv::capture_login_env();
        EXPECT_EQ(env["CORVEX_PROFILE_MARKER"], "from profile") << c.shell;
        EXPECT_EQ(env["CORVEX_MULTI"], "line 1\nline 2=x") << c.shell;
        EXPECT_EQ(env["CORVEX_OWN_ONLY"], "inherited") << c.shell;
        EXPECT_EQ(env["HOME"], home().string()) << c.shell;
        EXPECT_FALSE(env.contains("PWD")) << c.shell;
    }
}

TEST_F(LoginEnv, FailingShellFallsBackToTheProgramsOwnEnvironment) {
    fake_program("broken-shell", "#!/bin/sh\necho 'no marker here'\nexit 1\n");
    test::ScopedEnv shell("SHELL", (bin() / "broken-shell").string());
    test::ScopedEnv own("CORVEX_OWN_ONLY", "inherited");
    EnvMap env = shellenv::capture_login_env();
    // Both sides are read while the two overrides are in force, so they agree on SHELL and
    // CORVEX_OWN_ONLY as well.
    EXPECT_EQ(env, shellenv::own_environment());
    EXPECT_EQ(env["CORVEX_OWN_ONLY"], "inherited");
}

TEST_F(LoginEnv, SharedUntilAStartupFileChanges) {
    test::write_file(home() / ".profile", "export CORVEX_PROFILE_MARKER=one\n");
    // Before the first capture login_env_ready answers null, where login_env on the next line
    // captures and returns a map. Later it hands out the same pointer as login_env.
    EXPECT_EQ(shellenv::login_env_ready(), nullptr);
    auto first = shellenv::login_env();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->at("CORVEX_PROFILE_MARKER"), "one");
    EXPECT_EQ(shellenv::login_env(), first);
    EXPECT_EQ(shellenv::login_env_ready(), first);

    test::write_file(home() / ".profile", "export CORVEX_PROFILE_MARKER=two\n");
    // Both writes may fall within one timestamp, so the time is moved to make the change visible.
    fs::last_write_time(home() / ".profile", fs::last_write_time(home() / ".profile") + 10s);
    auto second = shellenv::login_env();
    ASSERT_NE(second, first);
    EXPECT_EQ(second->at("CORVEX_PROFILE_MARKER"), "two");
    EXPECT_EQ(shellenv::login_env_ready(), second);
    // A new capture replaces the shared pointer and not the contents, so holders of the old map
    // keep the old value.
    EXPECT_EQ(first->at("CORVEX_PROFILE_MARKER"), "one");
    EXPECT_EQ(shellenv::login_env(), second);
}

TEST_F(LoginEnv, CommandRunsTheLineInTheLoginShellWithTheCapturedEnvironment) {
    test::write_file(home() / ".profile", "export CORVEX_PROFILE_MARKER='from profile'\n");
    test::ScopedEnv shell("SHELL", "/bin/bash");
    // The captured value wins over the program's own.
    test::ScopedEnv own("CORVEX_PROFILE_MARKER", "own value");
    const std::string line = "printf '%s|%s' \"$CORVEX_PROFILE_MARKER\" \"$0\"";
    process::Command c = shellenv::command(line);
    EXPECT_EQ(c.program, "/bin/bash");
    // There is no -l here: the profile has already run during the capture, and its results travel
    // in the command's environment. These checks come before the move below, which gives the
    // command away.
    EXPECT_EQ(c.args, (std::vector<std::string>{"-c", line}));
    auto r = off_main::output_within(std::move(c), 10s);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->out, "from profile|/bin/bash");
}

TEST_F(LoginEnv, VersionProbesRunThroughTheLoginEnvironment) {
    // The login shell decides PATH, so the profile puts the fake programs on it.
    test::write_file(home() / ".profile", "export PATH='" + bin().string() + "':\"$PATH\"\n");
    // Writes to both streams, so the checks below can show that they are kept apart.
    fake_program("claude", "#!/bin/sh\necho '2.0.1 (Claude Code)'\necho note >&2\n");
    auto claude = shellenv::claude_version();
    ASSERT_TRUE(claude) << claude.error().message;
    EXPECT_EQ(claude->status.code, 0);
    EXPECT_EQ(claude->out, "2.0.1 (Claude Code)\n");
    EXPECT_EQ(claude->err, "note\n");
    // A missing program is the shell's own answer, not an error of the probe.
    auto companion = shellenv::companion_version();
    ASSERT_TRUE(companion) << companion.error().message;
    // 127 is the shell's code for a command it cannot find, so a caller must look at the status
    // even when the probe itself succeeds.
    EXPECT_EQ(companion->status.code, 127);
}

// ---------------------------------------------------------------------------
// The login PATH

class LoginPath : public test::TempHomeTest {};

TEST_F(LoginPath, IsThePathOfTheLoginEnvironmentAndFollowsItsNextCapture) {
    // Noise that looks like a marker comes before the real environment.
    test::write_file(home() / ".profile",
                     "echo '__CLOUD_PATH__/from/noise'\nexport PATH=/corvex/extra:\"$PATH\"\n");
    // The path comes from the captured environment map, so the marker line that the profile echoes
    // has no say in it.
    auto path = acp::login_path();
    ASSERT_TRUE(path);
    EXPECT_TRUE(path->starts_with("/corvex/extra:")) << *path;
    EXPECT_EQ(path, shellenv::login_env()->at("PATH")) << "one capture for finding and for starting";

    // A start-up file that changes is captured again, for both alike: an
    // agent installed into a new PATH folder is found as a start finds it.
    test::write_file(home() / ".profile", "export PATH=/corvex/later:\"$PATH\"\n");
    const auto later = acp::login_path();
    ASSERT_TRUE(later);
    EXPECT_TRUE(later->starts_with("/corvex/later:")) << *later;
    EXPECT_EQ(later, shellenv::login_env()->at("PATH"));
}

TEST_F(LoginPath, ShellThatPrintsNoMarkerGivesNone) {
    // The shell exits with 0, so it is the absent marker that gives none. Unlike
    // capture_login_env, this does not fall back to the program's own environment.
    fake_program("quiet-shell", "#!/bin/sh\nexit 0\n");
    test::ScopedEnv shell("SHELL", (bin() / "quiet-shell").string());
    EXPECT_EQ(shellenv::capture_login_path(), std::nullopt);
}

TEST_F(LoginPath, ShellIsAskedAsAnInteractiveLoginShell) {
    const fs::path seen = root() / "seen";
    // Stores its arguments one per line, then prints a valid answer so that the capture completes.
    fake_program("recording-shell", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + seen.string() +
                                        "'\nprintf 'x\\n__CLOUD_PATH__/recorded\\n'\n");
    test::ScopedEnv shell("SHELL", (bin() / "recording-shell").string());
    EXPECT_EQ(shellenv::capture_login_path(), "/recorded");
    // The flags arrive as separate arguments. The script's own leading newline puts the marker at
    // the start of a line even after output that did not end with one, as parse_login_path
    // requires.
    EXPECT_EQ(test::read_file(seen), "-l\n-i\n-c\nprintf '\\n__CLOUD_PATH__%s\\n' \"$PATH\"\n");
}

}  // namespace
}  // namespace corvex
