// Telling processes apart: the facts of a real process, a process held by
// its pidfd, and the daemons announced in the companion's data folders.
#include "companion/daemon_check.hpp"

#include <csignal>

#include <gtest/gtest.h>

#include "companion/own_daemon.hpp"
#include "platform/process.hpp"
#include "support/fixtures.hpp"

namespace corvex::own_daemon {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;
using test::TempHomeTest;

// Gives a process that lives long enough to be looked at. Callers pass different seconds where two
// command lines must differ, and check the result, since a failed start gives nothing.
std::optional<process::Child> sleeper(const char* seconds) {
    auto child = process::Child::start(process::Command("/bin/sleep", {seconds}));
    if (!child) return std::nullopt;
    return std::move(*child);
}

Pid pid_of(const process::Child& child) { return static_cast<Pid>(child.pid()); }

TEST(DaemonCheck, FactsTellOneProcessFromAnother) {
    auto a = sleeper("30");
    auto b = sleeper("31");
    ASSERT_TRUE(a && b);
    auto fa = seen(pid_of(*a));
    ASSERT_TRUE(fa);
    EXPECT_EQ(fa->command, "/bin/sleep 30");
    EXPECT_FALSE(fa->start.empty());
    EXPECT_EQ(seen(pid_of(*a)), fa) << "the same facts twice";
    EXPECT_NE(seen(pid_of(*b)), fa) << "another process differs";

    // Holding the process ties later questions to this very process and not to its number, which
    // the system may give to another one once it has ended.
    auto held = Process::open(pid_of(*a));
    ASSERT_TRUE(held);
    EXPECT_EQ(held->seen(), fa);
    EXPECT_TRUE(held->created());

    // After the end both ways of asking find nothing, and the held process refuses signals.
    // Otherwise a signal could reach whichever process has taken over the pid.
    a->terminate(100ms);
    EXPECT_EQ(seen(pid_of(*a)), std::nullopt) << "none once it ended";
    EXPECT_EQ(held->seen(), std::nullopt);
    EXPECT_FALSE(held->created());
    EXPECT_FALSE(held->signal(SIGTERM)) << "an ended process is never signalled";
    EXPECT_FALSE(held->terminate());
    // Neither number may be opened. For kill, 0 means the caller's own process group, and the
    // largest value turned into a signed pid is -1, which means every process the caller may
    // signal.
    EXPECT_EQ(Process::open(0), std::nullopt);
    EXPECT_EQ(Process::open(0xFFFF'FFFFu), std::nullopt);
}

TEST(DaemonCheck, TerminateEndsTheHeldProcess) {
    auto a = sleeper("30");
    ASSERT_TRUE(a);
    auto held = Process::open(pid_of(*a));
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->terminate());
    auto status = a->wait_for(5s);
    // The wait has two layers: the outer one says that waiting worked, the inner one that the
    // child ended within the 5 seconds. Only then is there a signal to compare.
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->signal, SIGKILL);
}

class AnnouncedDaemons : public TempHomeTest {};

// A stop's wait, over a /proc tree of our own: an exiting process whose
// command line has emptied still holds its files, so only a zombie, another
// start or no process counts as gone.
TEST_F(AnnouncedDaemons, WaitGoneWaitsForTheZombieNotTheEmptyCommandLine) {
    const fs::path proc = root() / "proc";
    // The name holds a space and brackets, so a reader must go on from the last closing bracket.
    // Fields 4 to 21 contain their own numbers and the start time is field 22; a reader off by one
    // would return 21 or 23 instead of 777.
    const auto stat_line = [](const char* state, const char* start) {
        std::string line = "4242 (cor-vex (x)) ";
        line += state;
        for (int field = 4; field <= 21; ++field) line += " " + std::to_string(field);
        line += std::string(" ") + start + " 23 24\n";
        return line;
    };
    struct Case {
        const char* what;
        std::optional<std::string> stat;
        std::string_view cmdline;
        std::optional<std::string> start;
        bool gone;
    };
    const Case cases[] = {
        {"running", stat_line("S", "777"), "cor-vex\0serve\0"sv, "777", false},
        {"exiting: its command line is empty", stat_line("R", "777"), ""sv, "777", false},
        {"a zombie", stat_line("Z", "777"), ""sv, std::nullopt, true},
        {"another process took the pid", stat_line("S", "778"), "cor-vex\0"sv, "778", true},
        {"no process", std::nullopt, ""sv, std::nullopt, true},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty tree, or the last row would still find the files of the
        // one before.
        fs::remove_all(proc);
        if (c.stat) {
            fs::create_directories(proc / "4242");
            test::write_file(proc / "4242" / "stat", *c.stat);
            test::write_file(proc / "4242" / "cmdline", std::string(c.cmdline));
        }
        EXPECT_EQ(started(4242, proc), c.start) << c.what;
        // Nothing changes in the tree during the wait, so the cases that are not gone run into the
        // 60 ms deadline and return false.
        EXPECT_EQ(wait_gone(4242, "777", std::chrono::steady_clock::now() + 60ms, proc), c.gone) << c.what;
    }
}


TEST_F(AnnouncedDaemons, OnlyFoldersNamingARunningProcessCount) {
    auto live = sleeper("30");
    auto gone = sleeper("30");
    ASSERT_TRUE(live && gone);
    // The pid is noted while the process still runs, then written to a file after its end, as a
    // daemon that died without cleaning up would leave it.
    const Pid gone_pid = pid_of(*gone);
    gone->terminate(100ms);

    const fs::path with_live = root() / "a", with_gone = root() / "b", without = root() / "c", bad = root() / "d";
    for (const auto& d : {with_live, with_gone, without, bad}) fs::create_directories(d);
    test::write_file(with_live / "daemon.pid", std::to_string(pid_of(*live)) + "\n");
    test::write_file(with_gone / "daemon.pid", std::to_string(gone_pid));
    test::write_file(bad / "daemon.pid", "not a pid");

    auto snap = announced(with_live);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->folder, with_live);
    EXPECT_EQ(snap->pid, pid_of(*live));
    EXPECT_EQ(snap->seen, seen(pid_of(*live)));
    for (const auto& d : {with_gone, without, bad}) EXPECT_FALSE(announced(d)) << d;

    // The live folder stands between the others, so one that does not count must be skipped
    // without ending the search.
    auto found = look({without, with_gone, with_live, bad});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].folder, with_live);
}

}  // namespace
}  // namespace corvex::own_daemon
