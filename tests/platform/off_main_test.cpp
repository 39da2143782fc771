#include "platform/off_main.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "base/fd_io.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "support/eventually.hpp"
#include "support/fixtures.hpp"

namespace corvex {
namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

process::Command shell(const std::string& script) {
    return process::Command("/bin/sh", {"-c", script});
}

bool pid_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

TEST(OutputWithin, ReturnsExitCodeAndBothStreams) {
    auto r = off_main::output_within(shell("printf out; printf err >&2; exit 3"), 10s);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status.code, 3);
    EXPECT_EQ(r->out, "out");
    EXPECT_EQ(r->err, "err");
}

TEST(OutputWithin, MissingProgramGivesTheOsText) {
    auto r = off_main::output_within(process::Command("corvex-no-such-program-xyz"), 5s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
}

TEST(OutputWithin, NonExecutableFileIsRefused) {
    test::TempDir dir;
    test::write_file(dir / "script", "#!/bin/sh\necho hi\n");
    auto r = off_main::output_within(process::Command((dir / "script").string()), 5s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Permission denied (os error 13)");
}

TEST(OutputWithin, ManyMegabytesOnStderrDoNotBlock) {
    // 8 MiB to stderr, a little to stdout: a runner that reads only one pipe deadlocks here.
    auto r = off_main::output_within(
        shell("head -c 8388608 /dev/zero >&2; echo done"), 30s);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status.code, 0);
    EXPECT_EQ(r->err.size(), 8388608u);
    EXPECT_EQ(r->out, "done\n");
}

TEST(OutputWithin, AnAnswerOfAFewHundredKilobytesGoesIntoThePipeAtOnce) {
    // The program waits (at most 10 s) until its standard output has the
    // room it is given, then writes 200,000 bytes without blocking and says
    // how many went in one write: at a pipe's default 64 KiB, 65,536.
    const char* script =
        "import fcntl, os, sys, time\n"
        "end = time.monotonic() + 10\n"
        "while fcntl.fcntl(1, 1032) < 200000 and time.monotonic() < end: time.sleep(0.005)\n"
        "fcntl.fcntl(1, fcntl.F_SETFL, os.O_NONBLOCK)\n"
        "sys.stderr.write(str(os.write(1, b'x' * 200000)))\n";
    auto r = off_main::output_within(process::Command("python3", {"-c", script}), 60s);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status.code, 0) << r->err;
    EXPECT_EQ(r->err, "200000");
    EXPECT_EQ(r->out.size(), 200000u);
}

TEST(OutputWithin, TimesOutAndEndsTheWholeGroup) {
    test::TempDir dir;
    auto pidfile = dir / "grandchild.pid";
    // The grandchild keeps both pipes open and outlives its parent's limit.
    auto script = "sleep 30 & echo $! > '" + pidfile.string() + "'; sleep 30";
    auto started = Clock::now();
    auto r = off_main::output_within(shell(script), 1500ms);
    auto took = Clock::now() - started;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "timed out after 2 s");
    // Not early; the upper bound only catches a hang (the program would end at 30 s).
    EXPECT_GE(took, 1500ms);
    EXPECT_LT(took, 25s);
    auto text = test::read_file(pidfile);
    ASSERT_FALSE(text.empty());
    pid_t grandchild = std::stoi(text);
    // The grandchild was reparented; init reaps it on its own time.
    EXPECT_TRUE(test::eventually([&] { return !pid_alive(grandchild); }));
}

TEST(OutputWithin, ZeroLimitStopsAtOnce) {
    auto r = off_main::output_within(shell("sleep 5"), 0s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "timed out after 0 s");
}

TEST(OutputWithin, DescendantHoldingPipesDelaysButDoesNotHang) {
    test::TempDir dir;
    auto pidfile = dir / "bg.pid";
    auto started = Clock::now();
    // The descendant outlives the limit: waiting for it would time out.
    auto r = off_main::output_within(
        shell("echo first; sleep 60 & echo $! > '" + pidfile.string() + "'; exit 0"), 30s);
    auto took = Clock::now() - started;
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->out, "first\n");
    EXPECT_GE(took, 900ms);
    const pid_t bg = std::stoi(test::read_file(pidfile));
    EXPECT_TRUE(pid_alive(bg)) << "the answer came before the descendant ended";
    ::kill(bg, SIGKILL);
}

// A program ended, its descendant holding the pipe open, and what is in the
// pipe came before this thread got to look, when its waits for more were
// already over: it is read all the same.
TEST(OutputWithin, WhatWasInThePipeWhenTheWaitsRanOutIsRead) {
    test::TempDir dir;
    const auto go = dir / "go", written = dir / "written", pidfile = dir / "holder.pid";
    struct Restore {
        ~Restore() { off_main::testing::set_late_drain({}); }
    } restore;
    // Run in the waiting thread once the end is seen: the descendant writes now.
    off_main::testing::set_late_drain([&] {
        test::write_file(go, "");
        EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(written); }));
    });
    const std::string script = "(until [ -e '" + go.string() + "' ]; do sleep 0.01; done; head -c 200000 /dev/zero; : > '" +
                               written.string() + "'; exec sleep 60) & echo $! > '" + pidfile.string() + "'; exit 0";
    auto r = off_main::output_within(shell(script), 60s);
    const std::string holder = test::read_file(pidfile);
    if (!holder.empty()) ::kill(std::stoi(holder), SIGKILL);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->out.size(), 200000u);
}

// Output past the limit ends the whole group at once, and nothing of it is
// kept; standard error is never limited.
TEST(OutputWithin, OutputPastItsLimitEndsTheGroup) {
    test::TempDir dir;
    auto pidfile = dir / "writer.pid";
    auto started = Clock::now();
    auto r = off_main::output_within(
        shell("printf 12345; sleep 30 & echo $! > '" + pidfile.string() + "'; printf 6; sleep 30"), 20s,
        {.out_limit = 5});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->out_too_large);
    EXPECT_EQ(r->out, "");
    EXPECT_FALSE(r->status.success());
    // Ended, not waited for: the 20 s limit would have answered instead. The
    // bound only catches a hang.
    EXPECT_LT(Clock::now() - started, 20s);
    pid_t writer = std::stoi(test::read_file(pidfile));
    EXPECT_TRUE(test::eventually([&] { return !pid_alive(writer); }));

    auto exact = off_main::output_within(shell("printf 12345; head -c 300000 /dev/zero >&2"), 20s, {.out_limit = 5});
    ASSERT_TRUE(exact) << exact.error().message;
    EXPECT_FALSE(exact->out_too_large);
    EXPECT_EQ(exact->out, "12345");
    EXPECT_EQ(exact->err.size(), 300000u);
}

TEST(OutputWithin, InputIsGivenWholeAndThenEnds) {
    const std::string request(4096, 'q');
    auto r = off_main::output_within(shell("wc -c"), 10s, off_main::Options{.input = request});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(text::trim_ascii(r->out), "4096");
    // A program that never reads its input ends as usual.
    auto ignored = off_main::output_within(shell("printf done"), 10s, off_main::Options{.input = "unread"});
    ASSERT_TRUE(ignored);
    EXPECT_EQ(ignored->out, "done");
    EXPECT_FALSE(r->input_error);
}

TEST(OutputWithin, InputThatDidNotAllGoInIsSaid) {
    // The program closes its input at once and ends well: the write fails.
    const std::string big(4 << 20, 'q');
    auto closed = off_main::output_within(shell("exec 0<&-; printf done"), 10s,
                                          off_main::Options{.input = big});
    ASSERT_TRUE(closed) << closed.error().message;
    EXPECT_EQ(closed->status.code, 0);
    EXPECT_EQ(closed->out, "done");
    ASSERT_TRUE(closed->input_error);
    EXPECT_EQ(*closed->input_error, "Broken pipe (os error 32)");
}

// Input from a pipe another writer fills while the program runs: the
// program's end of it is given over, so once the program has ended the
// writer meets a gone reader instead of a full pipe.
TEST(OutputWithin, InputFromADescriptorIsTakenOver) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd writer(ends[1]);
    std::thread feed([&] {
        const std::string piece(1 << 16, 'q');
        for (int i = 0; i < 64; ++i) ASSERT_TRUE(fd_io::write_all(writer.get(), piece, fd_io::Sink::Pipe));
        writer.reset();
    });
    auto r = off_main::output_within(shell("wc -c"), 10s, off_main::Options{.input = "ignored", .input_fd = ends[0]});
    feed.join();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(text::trim_ascii(r->out), std::to_string(64 << 16));

    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd late(ends[1]);
    auto quick = off_main::output_within(shell("exec 0<&-; printf done"), 10s, off_main::Options{.input_fd = ends[0]});
    ASSERT_TRUE(quick) << quick.error().message;
    EXPECT_EQ(quick->out, "done");
    EXPECT_EQ(fd_io::write_all(late.get(), "x", fd_io::Sink::Pipe), std::unexpected(EPIPE));
}

// Output handed over as it comes is never kept; a refusal ends the group.
TEST(OutputWithin, OutputHandedOverOrRefused) {
    std::uint64_t got = 0;
    auto all = off_main::output_within(shell("head -c 5000000 /dev/zero; echo note >&2"), 10s,
                                       off_main::Options{.on_out = [&](std::string_view piece) {
                                           got += piece.size();
                                           return true;
                                       }});
    ASSERT_TRUE(all) << all.error().message;
    EXPECT_EQ(got, 5000000u);
    EXPECT_EQ(all->out, "");
    EXPECT_EQ(all->err, "note\n");
    EXPECT_FALSE(all->out_refused);

    int pieces = 0;
    const auto started = Clock::now();
    // `exec`: a shell left between would exit on its own once `yes` met the
    // closed pipe, and which end came first would be a race.
    auto refused = off_main::output_within(shell("exec yes"), 30s, off_main::Options{.on_out = [&](std::string_view) {
                                               return ++pieces < 3;
                                           }});
    ASSERT_TRUE(refused) << refused.error().message;
    EXPECT_TRUE(refused->out_refused);
    EXPECT_EQ(pieces, 3);
    EXPECT_TRUE(refused->status.signal != 0) << "the program was ended";
    EXPECT_LT(Clock::now() - started, 10s);
}

TEST(OutputWithin, ErrorOutputPastItsLimitIsDroppedWithoutBlocking) {
    auto r = off_main::output_within(shell("head -c 3000000 /dev/zero >&2; printf done"), 20s,
                                     {.err_limit = 1000});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->err.size(), 1000u);
    EXPECT_EQ(r->out, "done");
    EXPECT_FALSE(r->out_too_large);
}

// A run whose waiter was cut off (its caller gave up and let the thread go
// on) still ends with the app: the exit's end reaches the whole group, with
// KILL for what ignores TERM, and nothing starts after it.
TEST(OutputWithin, TheExitEndsRunsStillWaitedFor) {
    struct Reopen {
        ~Reopen() { off_main::testing::reopen(); }
    } reopen;
    test::TempDir dir;
    const struct {
        const char* what;
        std::string script;
    } hangs[] = {
        {"a plain hang", "echo $$ > '{pid}'; exec sleep 600"},
        {"a hang that ignores TERM", "trap '' TERM; echo $$ > '{pid}'; while :; do sleep 1; done"},
        {"a child of its own", "sleep 600 & echo $! > '{pid}'; wait"},
    };
    std::vector<std::optional<Result<off_main::Output>>> results(std::size(hangs));
    std::vector<std::thread> waiters;
    // A failed check ends the hangs as well, so no thread is left joinable.
    struct Join {
        std::vector<std::thread>& threads;
        ~Join() {
            if (std::any_of(threads.begin(), threads.end(), [](auto& t) { return t.joinable(); }))
                (void)off_main::end_all(0ms);
            for (auto& t : threads)
                if (t.joinable()) t.join();
        }
    } join{waiters};
    std::vector<std::filesystem::path> pidfiles;
    for (std::size_t i = 0; i < std::size(hangs); ++i) {
        pidfiles.push_back(dir / ("hang-" + std::to_string(i) + ".pid"));
        std::string script = hangs[i].script;
        script.replace(script.find("{pid}"), 5, pidfiles[i].string());
        waiters.emplace_back([&results, i, script] { results[i] = off_main::output_within(shell(script), 600s); });
    }
    std::vector<pid_t> pids;
    for (const auto& file : pidfiles) {
        const auto until = Clock::now() + 30s;
        while (test::read_file(file).empty() && Clock::now() < until) std::this_thread::sleep_for(20ms);
        const std::string text = test::read_file(file);
        ASSERT_FALSE(text.empty()) << file;
        pids.push_back(std::stoi(text));
    }
    // A late writer of the pid file may not have its program running yet: all run now.
    for (pid_t pid : pids) EXPECT_TRUE(pid_alive(pid)) << pid;
    // A program writes its pid file before its waiter holds it; under load,
    // the exit could come in between and end it as not yet started.
    const auto held_by = Clock::now() + 30s;
    while (off_main::testing::held() < std::size(hangs) && Clock::now() < held_by)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(off_main::testing::held(), std::size(hangs));

    EXPECT_EQ(off_main::end_all(500ms), std::size(hangs));
    for (auto& t : waiters) t.join();
    for (std::size_t i = 0; i < std::size(hangs); ++i) {
        SCOPED_TRACE(hangs[i].what);
        ASSERT_TRUE(results[i]);
        ASSERT_TRUE(*results[i]) << results[i]->error().message;
        EXPECT_NE((*results[i])->status.signal, 0);
        const auto until = Clock::now() + 20s;
        while (pid_alive(pids[i]) && Clock::now() < until) std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(pid_alive(pids[i]));
    }
    auto late = off_main::output_within(shell("true"), 5s);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, "The app is quitting, so nothing more is started.");
    off_main::testing::reopen();
    EXPECT_TRUE(off_main::output_within(shell("true"), 5s));
}

TEST(TimedOutText, RoundsUp) {
    EXPECT_EQ(off_main::timed_out_text(20s), "timed out after 20 s");
    EXPECT_EQ(off_main::timed_out_text(1500ms), "timed out after 2 s");
    EXPECT_EQ(off_main::timed_out_text(0s), "timed out after 0 s");
    EXPECT_EQ(off_main::timed_out_text(1ns), "timed out after 1 s");
}

TEST(Child, EnvironmentFolderAndArgumentsAreExact) {
    test::TempDir dir;
    process::Command c("/bin/sh", {"-c", "pwd; printf '%s|' \"$@\"; echo; echo \"$CORVEX_A-${CORVEX_GONE-unset}\"",
                                   "sh", "a b", "", "'q'"});
    c.cwd = dir.path();
    c.set_env("CORVEX_A", "x y");
    ::setenv("CORVEX_GONE", "present", 1);
    c.unset_env("CORVEX_GONE");
    auto r = off_main::output_within(std::move(c), 5s);
    ::unsetenv("CORVEX_GONE");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->out, std::filesystem::canonical(dir.path()).string() + "\na b||'q'|\nx y-unset\n");
}

TEST(Child, MissingWorkingFolderIsAnError) {
    process::Command c("/bin/true");
    c.cwd = "/nonexistent/corvex/folder";
    auto r = process::Child::start(std::move(c));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
}

TEST(Child, RunsInItsOwnProcessGroup) {
    process::Command c("/bin/sh", {"-c", "ps -o pgid= -p $$"});
    c.out = process::Stdio::pipe();
    auto child = process::Child::start(std::move(c));
    ASSERT_TRUE(child);
    pid_t pid = child->pid();
    char buf[64] = {};
    ssize_t n = ::read(child->stdout_fd().get(), buf, sizeof buf - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::stoi(buf), pid);
    ASSERT_TRUE(child->wait());
}

TEST(Child, DroppedHandleEndsAndReapsTheChild) {
    pid_t pid;
    {
        auto child = process::Child::start(process::Command("/bin/sleep", {"30"}));
        ASSERT_TRUE(child);
        pid = child->pid();
        EXPECT_TRUE(pid_alive(pid));
    }
    // Reaped: not even a zombie remains, so waitpid finds no such child.
    EXPECT_FALSE(pid_alive(pid));
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

}  // namespace
}  // namespace corvex
