/*
 * Checks process-table reading from two sides. The live tests start real children, poll until the
 * kernel's table shows them, then compare names, parents, start times and liveness with what is
 * known about those children. The FakeProc tests write a small folder tree in the same text format
 * and pass its path to the reading functions, so broken records and exact times can be set up at
 * will. One table-driven test feeds hand-written pairs to the chain logic and touches no process
 * at all.
 */
#include "platform/procs.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/proc_ctl.hpp"
#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/fixtures.hpp"

namespace corvex {
namespace {

using namespace std::chrono_literals;
using procs::Pair;
using procs::Pid;
namespace fs = std::filesystem;

std::uint64_t now_s() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The first element is the program and the rest are its arguments, so argv must not be empty. A
// failed start throws, which ends the calling test at once instead of letting it poll for a
// process that never existed.
process::Child start(std::vector<std::string> argv) {
    process::Command c(argv[0], {argv.begin() + 1, argv.end()});
    auto child = process::Child::start(std::move(c));
    if (!child) throw std::runtime_error(child.error().message);
    return std::move(*child);
}

std::vector<Pid> children_of(const std::vector<Pair>& pairs, Pid parent) {
    std::vector<Pid> out;
    for (const auto& p : pairs)
        if (p.ppid == parent) out.push_back(p.pid);
    return out;
}

// Polls the live table until `ready` holds (up to the hang guard).
std::vector<Pair> wait_for_table(const std::function<bool(const std::vector<Pair>&)>& ready) {
    std::vector<Pair> p;
    // The predicate stores each table in p before judging it, so the caller gets the very table
    // that passed and not a later one in which processes may have changed. After a timeout the
    // test goes on with an empty table, hence the size checks in callers.
    if (test::eventually([&] { return ready(p = procs::pairs()); })) return p;
    ADD_FAILURE() << "the process tree did not appear";
    return {};
}

TEST(Procs, SnapshotShowsARealTreeWithNamesAndParents) {
    // The trailing wait keeps the shell alive as the parent of both sleeps; if it exited, they
    // would be handed to another parent.
    auto root = start({"sh", "-c", "sleep 60 & sleep 61 & wait"});
    Pid sh = static_cast<Pid>(root.pid());
    auto pairs = wait_for_table([&](const auto& p) { return children_of(p, sh).size() == 2; });
    auto kids = children_of(pairs, sh);
    ASSERT_EQ(kids.size(), 2u);

    // A forked child shows the shell's name until it has run exec.
    auto entries = procs::snapshot();
    (void)test::eventually([&] {
        // The poll's result is dropped on purpose: after a timeout the last entries are still
        // examined below, where a failure shows the name that was wrong.
        entries = procs::snapshot();
        return std::ranges::count_if(entries, [&](const auto& e) { return e.ppid == sh && e.exe == "sleep"; }) == 2;
    });
    int sleeps = 0;
    bool saw_self = false;
    for (const auto& e : entries) {
        if (e.ppid == sh) {
            EXPECT_EQ(e.exe, "sleep");
            ++sleeps;
        }
        if (e.pid == static_cast<Pid>(::getpid())) {
            saw_self = true;
            EXPECT_EQ(e.ppid, static_cast<Pid>(::getppid()));
        }
    }
    EXPECT_EQ(sleeps, 2);
    EXPECT_TRUE(saw_self);
    EXPECT_EQ(procs::parent_of(pairs, kids[0]), sh);
    EXPECT_EQ(procs::parent_of(pairs, sh), static_cast<Pid>(::getpid()));
    EXPECT_EQ(procs::parent_of({}, sh), std::nullopt);

    auto map = proc_ctl::parent_map();
    EXPECT_EQ(map.at(kids[1]), sh);
}

TEST(Procs, LongProgramNamesAreReadWhole) {
    test::TempDir dir;
    auto prog = dir / "a-rather-long-program-name";
    // The kernel's stat record keeps at most 15 characters of a name, which would cut this
    // 26-character one to "a-rather-long-p". The full name has to come from elsewhere.
    fs::copy_file("/bin/sleep", prog);
    auto child = start({prog.string(), "60"});
    Pid pid = static_cast<Pid>(child.pid());
    wait_for_table([&](const auto& p) { return procs::parent_of(p, pid).has_value(); });
    bool found = false;
    for (const auto& e : procs::snapshot()) {
        if (e.pid == pid) {
            found = true;
            EXPECT_EQ(e.exe, "a-rather-long-program-name");
        }
    }
    EXPECT_TRUE(found);
}

TEST(Procs, ForegroundChainOfARealShellFollowsTheDeepestBranch) {
    // The tree is the outer shell with two children: an inner shell that has its own sleep, and a
    // plain sleep. The branch through the inner shell is one level deeper.
    auto root = start({"sh", "-c", "sh -c 'sleep 60 & wait' & sleep 61 & wait"});
    Pid sh = static_cast<Pid>(root.pid());
    Pid inner = 0;
    auto pairs = wait_for_table([&](const auto& p) {
        for (Pid k : children_of(p, sh))
            if (children_of(p, k).size() == 1) {
                // Set as a side effect while polling. The table is accepted just when the outer
                // shell also has both children, so the two branches really compete.
                inner = k;
                return children_of(p, sh).size() == 2;
            }
        return false;
    });
    ASSERT_NE(inner, 0u);
    // The chain runs from the top down and leaves out the starting shell itself, so a process
    // without children gives an empty chain.
    auto chain = procs::foreground_chain(pairs, sh);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], inner);
    EXPECT_EQ(chain[1], children_of(pairs, inner)[0]);
    EXPECT_TRUE(procs::foreground_chain(pairs, chain[1]).empty());
}

TEST(Procs, ForegroundChainRules) {
    struct Case {
        const char* what;
        std::vector<Pair> pairs;
        Pid shell;
        std::vector<Pid> chain;
    };
    std::vector<Pair> long_line;
    // Each id is the child of the one before, a line of 198 processes below id 1. The expected
    // result stops after ids 2 to 65, which are 64 entries.
    for (Pid p = 2; p < 200; ++p) long_line.push_back({p, p - 1});
    std::vector<Pid> first64;
    for (Pid p = 2; p < 66; ++p) first64.push_back(p);
    // Pairs are {pid, ppid}. In the tie, 11 to 21 and 12 to 22 are equally deep, so 12, listed
    // later, is taken. In the loop, 12 has the children 10 and 11, both already on the path, so
    // the walk ends at {11, 12}.
    const Case cases[] = {
        {"no children", {{5, 1}, {6, 1}}, 10, {}},
        {"self-parented ids are ignored", {{10, 10}}, 10, {}},
        {"later branch wins a tie", {{11, 10}, {12, 10}, {21, 11}, {22, 12}}, 10, {12, 22}},
        {"deeper branch wins", {{11, 10}, {12, 10}, {21, 11}, {31, 21}, {22, 12}}, 10, {11, 21, 31}},
        {"a loop of reused ids ends", {{11, 10}, {12, 11}, {10, 12}, {11, 12}}, 10, {11, 12}},
        {"never more than 64", long_line, 1, first64},
    };
    for (const auto& c : cases) EXPECT_EQ(procs::foreground_chain(c.pairs, c.shell), c.chain) << c.what;
}

TEST(Procs, StartTimeAgeAndCommandLineOfARealChild) {
    // The clock is read on both sides of the start, so the true start time must lie between the
    // two readings.
    auto before = now_s();
    auto child = start({"sleep", "60"});
    auto after = now_s();
    Pid pid = static_cast<Pid>(child.pid());
    wait_for_table([&](const auto& p) { return procs::parent_of(p, pid).has_value(); });

    auto at = procs::started(pid);
    ASSERT_TRUE(at);
    // Boot time is whole seconds, so allow one second either way.
    EXPECT_GE(*at + 1, before);
    EXPECT_LE(*at, after + 1);

    bool found = false;
    for (const auto& r : procs::rows()) {
        if (r.pid != pid) continue;
        found = true;
        ASSERT_TRUE(r.age);
        EXPECT_LE(*r.age, 2u);
    }
    EXPECT_TRUE(found);

    EXPECT_EQ(procs::command_line(pid), "sleep 60");
    // Id 0 names no process in the table, so there is no start time to report.
    EXPECT_EQ(procs::started(0), std::nullopt);
}

TEST(Procs, AliveUntilStoppedEvenBeforeReaping) {
    auto child = start({"sleep", "60"});
    Pid pid = static_cast<Pid>(child.pid());
    EXPECT_TRUE(procs::alive(pid));
    // Process 1 usually belongs to another user; lacking permission to signal it must not make it
    // count as dead.
    EXPECT_TRUE(procs::alive(1));
    EXPECT_TRUE(procs::alive(static_cast<Pid>(::getpid())));

    ASSERT_TRUE(proc_ctl::stop(pid));
    // Not reaped yet: the process has ended but its entry stays.
    EXPECT_TRUE(test::eventually([&] { return !procs::alive(pid); }));
    // Waiting collects the exit status and removes the table entry. From here on the command line
    // is gone too, not just the liveness.
    auto st = child.wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, SIGKILL);
    EXPECT_FALSE(procs::alive(pid));
    EXPECT_EQ(procs::command_line(pid), std::nullopt);
}

TEST(Procs, IdsThatNameNoSingleProcessAreNeverAliveNorStopped) {
    // kill(2) reads 0 as "my group" and negative values as groups or everyone.
    for (Pid pid : {Pid{0}, Pid{0x80000000u}, Pid{0xFFFFFFFFu}}) {
        // As a signed 32-bit id, 0xFFFFFFFF is -1 and 0x80000000 is the lowest negative value.
        // Passed on to kill, -1 would signal every process the user may reach, this test included.
        EXPECT_FALSE(procs::alive(pid)) << pid;
        EXPECT_FALSE(proc_ctl::stop(pid)) << pid;
    }
}

// A prepared proc tree: "stat" with a boot time and one folder per process.
class FakeProc : public ::testing::Test {
protected:
    // Writes one record in the kernel's layout: id, name in parentheses, state, parent. The name
    // goes in unescaped, as the kernel does it, so it may itself hold spaces and parentheses.
    void add(Pid pid, const std::string& comm, Pid ppid, std::uint64_t start_ticks, char state = 'S') {
        std::string stat = std::to_string(pid) + " (" + comm + ") " + state + " " + std::to_string(ppid);
        // Fields 5 to 21, then the start time (22) and a few more.
        for (int f = 5; f <= 21; ++f) stat += " 0";
        stat += " " + std::to_string(start_ticks) + " 0 0 0\n";
        test::write_file(dir / std::to_string(pid) / "stat", stat);
    }
    // Start times are stored in clock ticks since boot. Asking the system for the rate keeps the
    // tests independent of it: at 100 ticks a second, 50 seconds become 5000.
    std::uint64_t ticks(std::uint64_t seconds) const {
        return seconds * static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
    }
    test::TempDir dir;
};

TEST_F(FakeProc, ReadsNamesParentsAndStartTimes) {
    test::write_file(dir / "stat", "cpu 1 2 3\nbtime 1000\nprocesses 5\n");
    // The name contains ") (", so a reader that stopped at the first closing parenthesis would get
    // both the name and the parent wrong.
    add(7, "odd) (name", 1, ticks(50));
    add(8, "late", 7, ticks(500));
    fs::create_directories(dir / "self");
    fs::create_directories(dir / "12");  // ended while listed: no stat
    // This record breaks off inside the name. It is skipped without spoiling the others, so just 7
    // and 8 remain.
    test::write_file(dir / "9" / "stat", "9 (broken");

    auto entries = procs::snapshot(dir.path());
    ASSERT_EQ(entries.size(), 2u);
    std::map<Pid, procs::Entry> by_pid;
    for (auto& e : entries) by_pid[e.pid] = e;
    EXPECT_EQ(by_pid[7].exe, "odd) (name");
    EXPECT_EQ(by_pid[7].ppid, 1u);
    EXPECT_EQ(by_pid[8].ppid, 7u);

    // Boot time 1000 plus 50 seconds gives 1050; read at 1100, the age is 50. Process 8 starts at
    // 1500, after that reading, and an unsigned subtraction would wrap to a huge age, so 0 is
    // expected.
    EXPECT_EQ(procs::started(7, dir.path()), 1050u);
    std::map<Pid, std::optional<std::uint64_t>> ages;
    for (const auto& r : procs::rows_at(dir.path(), 1100)) ages[r.pid] = r.age;
    EXPECT_EQ(ages[7], 50u);
    EXPECT_EQ(ages[8], 0u);  // started after the clock reading
}

TEST_F(FakeProc, WithoutBootTimeNoStartIsKnown) {
    test::write_file(dir / "stat", "cpu 1 2 3\n");
    add(7, "x", 1, ticks(50));
    EXPECT_EQ(procs::started(7, dir.path()), std::nullopt);
    // The process is still listed without a boot time; its age alone is unknown.
    auto rows = procs::rows_at(dir.path(), 2000);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].age, std::nullopt);
}

TEST_F(FakeProc, CommandLines) {
    // The length is given because the text holds zero bytes, which would otherwise end it after
    // "node". The three arguments with their terminators make 5 + 16 + 9 = 30 bytes.
    test::write_file(dir / "7" / "cmdline", std::string("node\0/usr/bin/claude\0--resume\0", 30));
    test::write_file(dir / "8" / "cmdline", "");
    // One byte more than 1 MiB: the answer is nothing at all, not a shortened line.
    test::write_file(dir / "9" / "cmdline", std::string((1 << 20) + 1, 'a'));
    // The byte 0xFF cannot occur in UTF-8 and comes back as the replacement character U+FFFD,
    // three bytes long.
    test::write_file(dir / "10" / "cmdline", std::string("a\xFF\0", 3));
    EXPECT_EQ(procs::command_line(7, dir.path()), "node /usr/bin/claude --resume");
    EXPECT_EQ(procs::command_line(8, dir.path()), std::nullopt);
    EXPECT_EQ(procs::command_line(9, dir.path()), std::nullopt);
    EXPECT_EQ(procs::command_line(10, dir.path()), "a\xEF\xBF\xBD");
    EXPECT_EQ(procs::command_line(11, dir.path()), std::nullopt);

    using Args = std::vector<std::string>;
    // Splitting at zero bytes keeps the empty argument and the spaces inside arguments, which the
    // joined command line cannot tell apart.
    test::write_file(dir / "12" / "cmdline", std::string("/opt/My Apps/node\0\0x y\0", 23));
    // There is no closing zero byte here, and the whole text still counts as one argument.
    test::write_file(dir / "13" / "cmdline", "retitled by itself");
    EXPECT_EQ(procs::arguments(7, dir.path()), (Args{"node", "/usr/bin/claude", "--resume"}));
    EXPECT_EQ(procs::arguments(12, dir.path()), (Args{"/opt/My Apps/node", "", "x y"}));
    EXPECT_EQ(procs::arguments(13, dir.path()), (Args{"retitled by itself"}));
    EXPECT_EQ(procs::arguments(10, dir.path()), (Args{"a\xEF\xBF\xBD"}));
    for (Pid none : {8u, 9u, 11u}) EXPECT_EQ(procs::arguments(none, dir.path()), std::nullopt) << none;
}

TEST_F(FakeProc, UnreadableTableIsEmpty) {
    // A folder that cannot be listed gives empty results rather than an error or exception.
    auto missing = dir / "nothing-here";
    EXPECT_TRUE(procs::snapshot(missing).empty());
    EXPECT_TRUE(procs::pairs(missing).empty());
    EXPECT_TRUE(procs::rows(missing).empty());
    EXPECT_TRUE(proc_ctl::parent_map(missing).empty());
}

}  // namespace
}  // namespace corvex
