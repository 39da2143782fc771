/*
 * Checks how one running copy keeps others out, how the app restarts, and how a bundle under a
 * former name is renamed. For the lock tests the binary starts itself again with a role in its
 * environment. That child reports through its exit code, and the probe role also writes a file the
 * parent reads back. The restart tests instead use a recording host, so an exit request is noted
 * and the test process goes on.
 */
#include "app/single_instance.hpp"

#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/update_guard.hpp"
#include "command/registry.hpp"
#include "platform/off_main.hpp"
#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/fixtures.hpp"
#include "support/recording_host.hpp"

namespace corvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// This test binary doubles as the second copy of the app: started with
// CORVEX_TEST_ROLE set, it plays that role before any test runs and exits.
int run_child_role() {
    const char* role = std::getenv("CORVEX_TEST_ROLE");
    if (!role) return 0;
    const char* lock_path = std::getenv("CORVEX_TEST_LOCK");
    std::string r = role;
    if (r == "lock") {
        // Exit code 0 means taken, 1 that the call returned an error, and 3 any other lock state;
        // the tests compare against these numbers.
        auto lock = app::take_instance_lock(lock_path, {.tries = 3, .wait = 10ms});
        ::_exit(!lock ? 1 : lock->state == app::LockState::Taken ? 0 : 3);
    }
    if (r == "restart") {
        // The lock variable stays alive across restart_now, so the probe can tell whether the
        // restarted program still finds it held. The role changes to probe first, or the new
        // program would play restart again. Code 4 means no lock was obtained, 10 that restart_now
        // returned.
        auto lock = app::take_instance_lock(lock_path, {.tries = 1, .wait = 1ms});
        if (!lock || lock->state != app::LockState::Taken) ::_exit(4);
        ::setenv("CORVEX_TEST_ROLE", "probe", 1);
        (void)app::restart_now();
        ::_exit(10);
    }
    // An flock belongs to the open file description, so this fresh open conflicts even with a
    // descriptor inherited by this same process. A failed open also reports lock:held.
    if (r == "probe") {
        auto cmdline = test::read_file("/proc/self/cmdline");
        int fd = ::open(lock_path, O_RDONLY | O_CLOEXEC);
        bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        test::write_file(std::getenv("CORVEX_TEST_OUT"), cmdline + "\n" + (free ? "lock:free" : "lock:held"));
        ::_exit(0);
    }
    ::_exit(99);
}
// Initialising this global runs the role before main, so GoogleTest never parses the child's
// arguments, not even a flag of its own such as --gtest_list_tests.
[[maybe_unused]] const int g_child_role = run_child_role();

fs::path self_exe() { return fs::read_symlink("/proc/self/exe"); }

// Blocks until the child has ended, for at most 30 seconds. If it could not be run, the test is
// marked failed and a default status is returned.
process::ExitStatus run_role(const std::string& role, const fs::path& lock, std::vector<std::string> args = {},
                             const fs::path& out = {}) {
    process::Command c(self_exe().string(), std::move(args));
    c.set_env("CORVEX_TEST_ROLE", role);
    c.set_env("CORVEX_TEST_LOCK", lock.string());
    if (!out.empty()) c.set_env("CORVEX_TEST_OUT", out.string());
    auto r = off_main::output_within(std::move(c), 30s);
    EXPECT_TRUE(r) << r.error().message;
    return r ? r->status : process::ExitStatus{};
}

class SingleInstance : public test::TempHomeTest {};

TEST_F(SingleInstance, SecondCopyIsRefusedWhileTheLockIsHeld) {
    auto path = root() / "instance.lock";
    auto lock = app::take_instance_lock(path);
    ASSERT_TRUE(lock) << lock.error().message;
    ASSERT_EQ(lock->state, app::LockState::Taken);
    EXPECT_TRUE(fs::exists(path));

    EXPECT_EQ(run_role("lock", path).code, 3);
    // Any other program sees the same lock.
    auto other = off_main::output_within(process::Command("flock", {"-n", path.string(), "true"}), 10s);
    ASSERT_TRUE(other);
    // With -n, flock exits with 1 on a conflict; had it got the lock, the code would be the 0 of
    // "true".
    EXPECT_EQ(other->status.code, 1);

    // Letting go of the descriptor frees the lock while the file stays on disk, so its mere
    // existence must not count as held.
    lock->file.reset();
    EXPECT_EQ(run_role("lock", path).code, 0);
}

TEST_F(SingleInstance, LeftoverLockFileIsTakenAtOnce) {
    auto path = root() / "instance.lock";
    test::write_file(path, "left by a crashed copy");
    // At once: the first try takes it.
    auto first = app::take_instance_lock(path, {.tries = 1, .wait = 0ms});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->state, app::LockState::Taken);
    // Needed before the second take: two separate opens conflict under flock even within one
    // process.
    first->file.reset();
    auto lock = app::take_instance_lock(path);
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->state, app::LockState::Taken);
    EXPECT_EQ(test::read_file(path), "left by a crashed copy");  // never truncated
}

TEST_F(SingleInstance, HeldLockIsGivenUpAfterAllAttempts) {
    auto path = root() / "instance.lock";
    auto holder = process::Child::start(process::Command("flock", {path.string(), "sleep", "30"}));
    ASSERT_TRUE(holder);
    // The start returns before flock has necessarily locked the file, so children probe until one
    // is refused. Without -n, flock simply waits if a probe holds the lock at that moment.
    ASSERT_TRUE(test::eventually([&] { return run_role("lock", path).code == 3; }));

    auto start = std::chrono::steady_clock::now();
    auto lock = app::take_instance_lock(path);
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->state, app::LockState::HeldElsewhere);
    EXPECT_FALSE(lock->file.valid());
    // Every try was made (30 waits of 100 ms); the upper bound only catches a hang.
    EXPECT_GE(waited, 2900ms);
    EXPECT_LT(waited, 60s);
}

TEST_F(SingleInstance, OpenFailureIsTheOnlyError) {
    auto lock = app::take_instance_lock(root() / "missing-folder" / "instance.lock");
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().message, "No such file or directory (os error 2)");
}

TEST_F(SingleInstance, RestartRunsTheSameProgramWithTheSameArgumentsWithoutTheLock) {
    auto path = root() / "instance.lock";
    auto out = root() / "probe.txt";
    // A flag, an argument with a space and an empty one show that nothing is parsed, split or
    // dropped on the way.
    std::vector<std::string> args = {"--gtest_list_tests", "two words", ""};
    auto st = run_role("restart", path, args, out);
    EXPECT_EQ(st.code, 0);
    // The kernel ends each argument in cmdline with a NUL, so the empty last one shows as two NULs
    // in a row. The NUL is built as a one-character string because the literal "\0" would append
    // nothing.
    std::string expected = self_exe().string();
    for (const auto& a : args) expected += std::string(1, '\0') + a;
    expected += std::string(1, '\0');
    EXPECT_EQ(test::read_file(out), expected + "\nlock:free");
}

TEST(LegacyBundle, OnlyOurOwnBundleUnderTheFormerNameIsRenamed) {
    auto make = [](const fs::path& base, const std::string& plist) {
        test::write_file(base / "Corvane.app" / "Contents" / "MacOS" / "corvex", "bin");
        test::write_file(base / "Corvane.app" / "Contents" / "Info.plist", plist);
        return base / "Corvane.app" / "Contents" / "MacOS" / "corvex";
    };
    {
        test::TempDir dir;
        auto exe = make(dir.path(), "<key>CFBundleName</key><string>Corvex</string>");
        EXPECT_EQ(app::rename_legacy_bundle(exe), dir / "Corvex.app");
        EXPECT_TRUE(fs::exists(dir / "Corvex.app" / "Contents" / "MacOS" / "corvex"));
        EXPECT_FALSE(fs::exists(dir / "Corvane.app"));
    }
    {
        test::TempDir dir;
        auto exe = make(dir.path(), "<string>Corvex Code</string>");
        EXPECT_EQ(app::rename_legacy_bundle(exe), dir / "Corvex.app");
    }
    {
        test::TempDir dir;
        auto exe = make(dir.path(), "<string>Something Else</string>");
        EXPECT_EQ(app::rename_legacy_bundle(exe), std::nullopt);
        EXPECT_TRUE(fs::exists(dir / "Corvane.app"));
    }
    {
        test::TempDir dir;
        auto exe = make(dir.path(), "<string>Corvex</string>");
        // The plist matches here, but the new name is already occupied, so both bundles must stay
        // as they are.
        fs::create_directories(dir / "Corvex.app");
        EXPECT_EQ(app::rename_legacy_bundle(exe), std::nullopt);
        EXPECT_TRUE(fs::exists(dir / "Corvane.app"));
    }
    EXPECT_EQ(app::rename_legacy_bundle("/usr/bin/corvex"), std::nullopt);
    // Nothing is created at these paths, so the answer has to come from the shape of the path.
    EXPECT_EQ(app::app_bundle("/Applications/Corvex.app/Contents/MacOS/corvex"), fs::path("/Applications/Corvex.app"));
    EXPECT_EQ(app::app_bundle("/usr/local/bin/corvex"), std::nullopt);
}

class Restart : public test::TempHomeTest {};

TEST_F(Restart, CommandAsksTheAppToExitAndMarksTheRestart) {
    command::Registry reg;
    app::register_instance_commands(reg);
    test::RecordingHost host;
    host.set_data_dir(app_data());
    command::Call call("restart_app", Json::object(), nullptr, &host);
    auto answer = (*reg.find("restart_app"))(call);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, Json(nullptr));
    EXPECT_EQ(host.exit_requests(), std::vector<int>{0});
    EXPECT_TRUE(app::restart_requested());
}

TEST_F(Restart, ArmedUpdateHandsOverToTheWatcher) {
    auto data = app_data();
    auto out = root() / "watcher-args";
    auto kept = update_guard::kept_dir(data) / "corvex";
    // This script stands in for the kept program and records its first argument, which shows how
    // it was called.
    test::write_file(kept, "#!/bin/sh\necho \"$1\" > '" + out.string() + "'\n");
    fs::permissions(kept, fs::perms::owner_all);
    update_guard::Guard g{"0.5.2", "0.6.0", root() / "opt" / "corvex", kept, update_guard::Phase::Armed,
                          std::nullopt, std::nullopt, std::nullopt, true};
    ASSERT_TRUE(update_guard::save(data, g));

    test::RecordingHost host;
    host.set_data_dir(data);
    app::restart_app(host, "/usr/bin/corvex");
    EXPECT_EQ(host.exit_requests(), std::vector<int>{0});
    // The restart mark is read without the host, so one set by an earlier test in the same process
    // must not show up here.
    EXPECT_FALSE(app::restart_requested());
    // The watcher runs on its own, so its output may come after restart_app has returned; echo
    // adds the newline.
    EXPECT_TRUE(test::eventually([&] { return test::read_file(out) == "update-watch\n"; })) << test::read_file(out);
}

TEST_F(Restart, WithoutAKnownDataFolderTheProgramRestartsItself) {
    // No data folder is set on this host, so there is no place to look for an armed update.
    test::RecordingHost host;
    app::restart_app(host, "/usr/bin/corvex");
    EXPECT_EQ(host.exit_requests(), std::vector<int>{0});
    EXPECT_TRUE(app::restart_requested());
}

}  // namespace
}  // namespace corvex
