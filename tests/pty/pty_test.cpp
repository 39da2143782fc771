#include "pty/pty.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "support/answer_check.hpp"
#include "support/event_host.hpp"
#include "support/eventually.hpp"
#include "support/fixtures.hpp"

namespace corvex::pty {
namespace {

using namespace std::chrono_literals;
using test::EventHost;

struct ProcInfo {
    pid_t pid;
    char state;
    pid_t pgrp, sid;
    int tty_nr;
};

std::optional<ProcInfo> proc_info(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return std::nullopt;
    auto close = line.rfind(')');
    ProcInfo p{pid, 0, 0, 0, 0};
    long ppid = 0, pgrp = 0, sid = 0;
    int tty = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld %ld %ld %d", &p.state, &ppid, &pgrp, &sid,
                    &tty) != 5)
        return std::nullopt;
    p.pgrp = static_cast<pid_t>(pgrp);
    p.sid = static_cast<pid_t>(sid);
    p.tty_nr = tty;
    return p;
}

// Live (not zombie) processes whose group or session is `leader`.
std::vector<pid_t> live_members(pid_t leader) {
    std::vector<pid_t> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto p = proc_info(static_cast<pid_t>(std::stol(name)));
        if (p && p->state != 'Z' && p->state != 'X' && (p->pgrp == leader || p->sid == leader))
            out.push_back(p->pid);
    }
    return out;
}

// Records, beside every event, which output came as the echo of input.
class EchoHost : public EventHost {
public:
    void emit_echo(const std::string& id, std::string_view bytes, std::shared_ptr<void> receipt) override {
        {
            std::lock_guard lock(m_echo_mutex);
            m_echoes.push_back(id + ":" + std::string(bytes));
        }
        EventHost::emit_echo(id, bytes, std::move(receipt));
    }
    std::vector<std::string> echoes() const {
        std::lock_guard lock(m_echo_mutex);
        return m_echoes;
    }

private:
    mutable std::mutex m_echo_mutex;
    std::vector<std::string> m_echoes;
};

class PtyTest : public test::TempHomeTest {
protected:
    void TearDown() override {
        for (const auto& id : m_started) (void)mgr.kill(id);
        test::TempHomeTest::TearDown();
    }

    std::uint32_t start(const std::string& id, std::vector<std::string> argv,
                        std::uint16_t cols = 80, std::uint16_t rows = 24,
                        std::vector<EnvPair> env = {}) {
        m_started.push_back(id);
        auto r = mgr.spawn(&host, id,
                           SpawnPlan{.argv = std::move(argv), .cwd = home().string(),
                                     .env = std::move(env), .cols = cols, .rows = rows});
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        return r.value_or(0);
    }

    EchoHost host;
    std::mutex hook_mutex;
    std::vector<std::string> hook_calls;
    PtyManager mgr{EndHooks{
        .revoke_root = [this](const std::string& id, std::uint32_t pid) {
            std::lock_guard l(hook_mutex);
            hook_calls.push_back("revoke_root " + id + " " + std::to_string(pid));
        },
        .revoke = {},
        .forget = [this](const std::string& id) {
            std::lock_guard l(hook_mutex);
            hook_calls.push_back("forget " + id);
        },
        .registration_ended = {},
    }};

    std::vector<std::string> calls() {
        std::lock_guard l(hook_mutex);
        return hook_calls;
    }

private:
    std::vector<std::string> m_started;
};

TEST_F(PtyTest, TypedInputComesBackAsOutput) {
    start("t1", {"/bin/sh"});
    ASSERT_TRUE(mgr.write("t1", "echo 'hel''lo' from sh\n"));
    // The quotes are in the echoed line, not in what echo printed.
    ASSERT_TRUE(host.wait_output("t1", "hello from sh")) << host.output_of("t1");
}

TEST_F(PtyTest, ProgramIsASessionLeaderWithTheTerminalAsControllingTty) {
    auto pid = start("lead", {"/bin/sh", "-c", "echo ready; exec sleep 30"});
    ASSERT_TRUE(host.wait_output("lead", "ready"));
    auto p = proc_info(static_cast<pid_t>(pid));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->sid, static_cast<pid_t>(pid));
    EXPECT_EQ(p->pgrp, static_cast<pid_t>(pid));
    EXPECT_NE(p->tty_nr, 0);
    EXPECT_EQ(mgr.live_local_pid("lead"), pid);
    EXPECT_EQ(mgr.live_host("lead"), std::nullopt);
}

TEST_F(PtyTest, ResizeShowsInSttySize) {
    start("rs", {"/bin/sh"}, 100, 30);
    ASSERT_TRUE(mgr.write("rs", "stty size\n"));
    ASSERT_TRUE(host.wait_output("rs", "30 100")) << host.output_of("rs");
    ASSERT_TRUE(mgr.resize("rs", 132, 43));
    ASSERT_TRUE(mgr.write("rs", "stty size\n"));
    ASSERT_TRUE(host.wait_output("rs", "43 132")) << host.output_of("rs");
    // Tiny sizes are stored as asked but the terminal gets at least 10 x 2.
    ASSERT_TRUE(mgr.resize("rs", 5, 1));
    EXPECT_EQ(mgr.size_of("rs"), (std::pair<std::uint16_t, std::uint16_t>(5, 1)));
    ASSERT_TRUE(mgr.write("rs", "stty size\n"));
    ASSERT_TRUE(host.wait_output("rs", "2 10")) << host.output_of("rs");
}

TEST_F(PtyTest, ZeroSizeStartsAtTheSmallestTerminal) {
    start("zero", {"/bin/sh", "-c", "stty size"}, 0, 0);
    ASSERT_TRUE(host.wait_exit("zero"));
    EXPECT_NE(host.output_of("zero").find("2 10"), std::string::npos);
    EXPECT_EQ(mgr.size_of("zero"), (std::pair<std::uint16_t, std::uint16_t>(0, 0)));
}

TEST_F(PtyTest, BurstOfSeveralMegabytesArrivesWholeAndInOrder) {
    std::string data(6 * 1024 * 1024, '\0');
    std::mt19937 rng(42);
    for (auto& c : data) c = static_cast<char>(rng());
    const auto file = root() / "burst.bin";
    test::write_file(file, data);
    // Raw mode: the terminal passes every byte through unchanged.
    start("burst", {"/bin/sh", "-c", "stty raw -echo; printf START; cat \"$0\"", file.string()});
    ASSERT_TRUE(host.wait_exit("burst", 60s));
    std::string out = host.output_of("burst");
    ASSERT_GE(out.size(), 5u);
    ASSERT_EQ(out.substr(0, 5), "START");
    out.erase(0, 5);
    ASSERT_EQ(out.size(), data.size());
    EXPECT_TRUE(out == data);
    size_t chunks = 0;
    for (const auto& e : host.events()) {
        if (e.name != "pty-output") continue;
        ++chunks;
        EXPECT_LE(test::base64_decode(e.payload["data"]).size(), 65536u);
    }
    EXPECT_GT(chunks, 1u);
    // The exit comes after the last output.
    EXPECT_EQ(host.events().back().name, "pty-exit");
}

TEST_F(PtyTest, LoneKeystrokeEchoGoesOutAtOnce) {
    // cat reads whole lines: until Enter only the terminal's echo is output.
    start("key", {"/bin/sh", "-c", "printf READY; exec cat"});
    ASSERT_TRUE(host.wait_output("key", "READY"));
    const size_t before = host.count("pty-output", "key");
    ASSERT_TRUE(mgr.write("key", "k"));
    ASSERT_TRUE(host.wait_output("key", "READYk", 5s)) << host.output_of("key");
    std::vector<std::string> after;
    for (const auto& e : host.events())
        if (e.name == "pty-output" && e.payload["id"] == "key") after.push_back(e.payload["data"]);
    ASSERT_EQ(after.size(), before + 1);
    EXPECT_EQ(test::base64_decode(after.back()), "k");
    // Only that output answers input; what the program printed before does not.
    EXPECT_EQ(host.echoes(), std::vector<std::string>{"key:k"});
}

// A front end that shows nothing until told to: it keeps every receipt.
class StalledFrontEnd : public command::Host {
public:
    void deliver(command::Event event, const Json&) override {
        std::lock_guard lock(m_mutex);
        m_events.push_back(event);
    }
    void emit_output(const std::string&, std::string_view bytes, std::shared_ptr<void> receipt) override {
        std::lock_guard lock(m_mutex);
        m_bytes += bytes.size();
        m_receipts.push_back(std::move(receipt));
    }
    size_t bytes() const {
        std::lock_guard lock(m_mutex);
        return m_bytes;
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    // The page caught up with everything so far.
    void show_all() {
        std::vector<std::shared_ptr<void>> shown;
        std::lock_guard lock(m_mutex);
        shown.swap(m_receipts);
    }
    // Waits until at least `least` bytes came and the output then stops
    // growing; the total. The bytes are waited for, not a quiet spell alone:
    // on a loaded machine a flood can stall for longer than the spell.
    size_t settled_past(size_t least, std::chrono::milliseconds limit = 60s) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (bytes() < least && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        return settled();
    }
    // Waits until the output stops growing (nothing new for 500 ms); the total.
    size_t settled(std::chrono::milliseconds limit = 20s) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        size_t last = bytes();
        while (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(500ms);
            const size_t now = bytes();
            if (now == last) return now;
            last = now;
        }
        return last;
    }

private:
    mutable std::mutex m_mutex;
    size_t m_bytes = 0;
    std::vector<std::shared_ptr<void>> m_receipts;
    std::vector<std::string> m_events;
};

bool wait_for_file_text(const std::filesystem::path& file, const std::string& text,
                        std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (test::read_file(file).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST_F(PtyTest, HeldTerminalStillTakesInputResizesAndEnds) {
    // Floods the terminal from a thread; writes what it is typed and every
    // new size to files, so the test sees them while the output is stuck.
    const auto typed = root() / "typed.txt";
    const auto sizes = root() / "sizes.txt";
    const std::string program = R"PY(
import os, signal, sys, threading, tty
typed, sizes = sys.argv[1], sys.argv[2]
tty.setraw(0)
def size(*_):
    c, r = os.get_terminal_size(0)
    with open(sizes, "a") as f: f.write("%d %d\n" % (c, r))
signal.signal(signal.SIGWINCH, size)
def flood():
    block = b"x" * 65536
    while True: os.write(1, block)
threading.Thread(target=flood, daemon=True).start()
while True:
    got = os.read(0, 100)
    with open(typed, "ab") as f: f.write(got)
)PY";
    StalledFrontEnd page;
    PtyManager terminals;
    auto pid = terminals.spawn(&page, "held", SpawnPlan{.argv = {"/usr/bin/python3", "-c", program, typed.string(), sizes.string()},
                                                       .cwd = home().string()});
    ASSERT_TRUE(pid) << pid.error().message;

    // The reader stops once as much as it may have in flight is out.
    const size_t held = page.settled_past(UNSHOWN_MAX);
    EXPECT_GE(held, UNSHOWN_MAX);
    EXPECT_LE(held, UNSHOWN_MAX + 65536);

    ASSERT_TRUE(terminals.write("held", "typed while held"));
    EXPECT_TRUE(wait_for_file_text(typed, "typed while held")) << test::read_file(typed);
    ASSERT_TRUE(terminals.resize("held", 100, 40));
    EXPECT_TRUE(wait_for_file_text(sizes, "100 40")) << test::read_file(sizes);
    EXPECT_EQ(page.bytes(), held) << "nothing more is read while held";

    // Once the page catches up the terminal goes on, and stops again one cap later.
    page.show_all();
    const size_t again = page.settled_past(held + UNSHOWN_MAX);
    EXPECT_GE(again, held + UNSHOWN_MAX);
    EXPECT_LE(again, held + UNSHOWN_MAX + 65536);

    // Ended while held: the stuck output does not hold the kill up (the bound
    // only catches a hang), the whole program goes, and its end is reported once.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(terminals.kill("held"), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    EXPECT_TRUE(live_members(static_cast<pid_t>(*pid)).empty());
    auto events = page.events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "pty-exit"), 1);
}

TEST_F(PtyTest, TerminalsTogetherHaveNoMoreOutThanOneMayAndAnEchoStillComes) {
    const std::string flood = R"PY(
import os, tty
tty.setraw(0)
block = b"x" * 65536
while True: os.write(1, block)
)PY";
    StalledFrontEnd page;
    PtyManager terminals;
    for (const char* id : {"a", "b", "c"}) {
        ASSERT_TRUE(terminals.spawn(&page, id, SpawnPlan{.argv = {"/usr/bin/python3", "-c", flood}, .cwd = home().string()}));
    }
    // Three floods stop once they have one terminal's worth out between them,
    // not three. Each stops past the floor only, a read at most past it: the
    // one that crossed the total by a read, and a flood that started late
    // (a slow machine) goes on to the floor and a read past it.
    const size_t held = page.settled_past(UNSHOWN_MAX);
    EXPECT_GE(held, UNSHOWN_MAX);
    EXPECT_LE(held, UNSHOWN_MAX + 2 * OUTFLOW_FLOOR + 3 * 65536);

    // A quiet terminal is below the floor: its echo comes while they are held.
    auto echo = terminals.spawn(&page, "echo", SpawnPlan{.argv = {"/bin/cat"}, .cwd = home().string()});
    ASSERT_TRUE(echo) << echo.error().message;
    ASSERT_TRUE(terminals.write("echo", "typed\n"));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (page.bytes() <= held && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_GT(page.bytes(), held) << "the echo waited behind the floods";

    // Once the page catches up they go on, and stop again one cap later
    // (all start again under the floor: the same bound, and the echo's read).
    const size_t before = page.settled();
    page.show_all();
    const size_t again = page.settled_past(before + UNSHOWN_MAX);
    EXPECT_GE(again, before + UNSHOWN_MAX);
    EXPECT_LE(again, before + UNSHOWN_MAX + 2 * OUTFLOW_FLOOR + 4 * 65536);
    for (const char* id : {"a", "b", "c", "echo"}) EXPECT_EQ(terminals.kill(id), std::nullopt);
}

TEST_F(PtyTest, OthersReadInPausesWhileOneTerminalIsTypedInto) {
    // The read times are what is measured: checking every payload against
    // its type (slow under the sanitizers) would stretch them.
    test::UncheckedEvents unchecked;
    // Lines as fast as the shell writes them (no program started per line,
    // so a loaded machine still fills the terminal): far more reads than one
    // a pause when nothing holds it.
    start("busy", {"/bin/sh", "-c", "while :; do echo x; done"});
    start("typed", {"/bin/cat"});
    const auto chunks_of_busy = [](const std::vector<test::Event>& events, std::chrono::steady_clock::time_point from,
                                   std::chrono::steady_clock::time_point to) {
        std::vector<std::chrono::steady_clock::time_point> at;
        for (const auto& e : events)
            if (e.name == "pty-output" && e.payload.value("id", "") == "busy" && e.at > from && e.at <= to)
                at.push_back(e.at);
        return at;
    };
    ASSERT_TRUE(host.wait_output("busy", "x"));

    // Typed into a moment ago, but the keys that follow go to another terminal.
    ASSERT_TRUE(mgr.write("busy", "z"));
    // Keys every few tens of milliseconds: each one's echo comes back at once.
    const auto typing_from = std::chrono::steady_clock::now();
    std::string keys;
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(mgr.write("typed", "k"));
        keys += 'k';
        ASSERT_TRUE(host.wait_output("typed", keys, 5s)) << "key " << i;
        std::this_thread::sleep_for(30ms);
    }
    const auto typing_to = std::chrono::steady_clock::now();

    // Meanwhile the busy terminal went on, one read a pause at most (the
    // first pause may have begun before the first key; how long each is
    // depends on the stream's own rate).
    const size_t while_typing = chunks_of_busy(host.events(), typing_from, typing_to).size();
    EXPECT_GT(while_typing, 0u);
    EXPECT_LE(while_typing, static_cast<size_t>((typing_to - typing_from) / BACKGROUND_PAUSE_MIN) + 2);

    // Once the typing has stopped for its window, it reads at full speed again.
    const auto resumed = typing_to + TYPING_WINDOW + BACKGROUND_PAUSE;
    constexpr size_t kReads = 30;
    ASSERT_TRUE(host.wait_until(
        [&](const auto& events) {
            return chunks_of_busy(events, resumed, std::chrono::steady_clock::time_point::max()).size() >= kReads;
        },
        30s));
    const auto later = chunks_of_busy(host.events(), resumed, std::chrono::steady_clock::time_point::max());
    EXPECT_LT(later[kReads - 1] - resumed, kReads * BACKGROUND_PAUSE);
}

TEST_F(PtyTest, OthersReadNothingWhileKeysComeCloserThanTheirRoom) {
    test::UncheckedEvents unchecked;
    start("busy", {"/bin/sh", "-c", "while :; do echo x; done"});
    start("typed", {"/bin/cat"});
    ASSERT_TRUE(host.wait_output("busy", "x"));
    // Keys every 2 ms for a while: each one's room starts before the last ends.
    std::vector<std::chrono::steady_clock::time_point> keys;
    for (const auto from = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - from < 400ms;) {
        keys.push_back(std::chrono::steady_clock::now());
        ASSERT_TRUE(mgr.write("typed", "k"));
        std::this_thread::sleep_for(2ms);
    }
    // A read under way at the first key may still come; so may reads where
    // a loaded machine kept the keys further apart than half a room. Paused
    // but without the room, the stream reads about once in 40 ms, ten times.
    size_t allowed = 1;
    for (size_t i = 1; i < keys.size(); ++i)
        if (const auto gap = keys[i] - keys[i - 1]; gap >= ECHO_ROOM / 2)
            allowed += 1 + static_cast<size_t>(gap / BACKGROUND_PAUSE_MIN);
    size_t reads = 0;
    for (const auto& e : host.events())
        if (e.name == "pty-output" && e.payload.value("id", "") == "busy" && e.at > keys.front() && e.at <= keys.back())
            ++reads;
    EXPECT_LE(reads, allowed) << "over " << keys.size() << " keys";
}

TEST(ReadPace, LearnsTheFreeRateFromWholeSecondsOfUnpausedReading) {
    using namespace std::chrono_literals;
    const auto t0 = std::chrono::steady_clock::now();
    ReadPace pace;
    EXPECT_EQ(pace.read(t0, 5000, false), 0ms);  // starts the window; its bytes came before it
    EXPECT_EQ(pace.read(t0 + 500ms, 1000, false), 0ms);
    EXPECT_EQ(pace.free_rate(), 0) << "half a second is not a rate yet";
    // Not known yet: the background pauses the longest.
    EXPECT_EQ(ReadPace{}.read(t0, 5000, true), BACKGROUND_PAUSE);
    pace.read(t0 + 1000ms, 1000, false);
    EXPECT_DOUBLE_EQ(pace.free_rate(), 2000);
    // Background reads and the gap they leave are not counted: the rate
    // stays the last free one, and the next window starts after them.
    pace.read(t0 + 1040ms, 400, true);
    pace.read(t0 + 1080ms, 400, true);
    EXPECT_DOUBLE_EQ(pace.free_rate(), 2000);
    pace.read(t0 + 3000ms, 9000, false);
    EXPECT_DOUBLE_EQ(pace.free_rate(), 2000);
    pace.read(t0 + 3500ms, 6000, false);
    pace.read(t0 + 4000ms, 6000, false);
    EXPECT_DOUBLE_EQ(pace.free_rate(), 12000);
}

TEST(ReadPace, EachBackgroundPauseIsTheTimeItsBytesTakeAtTheShare) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    const auto in_ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    struct Case {
        size_t got;
        double free_rate;  // bytes a second; 0: never read free for a second
        double pause_ms;
    };
    const double shortest = in_ms(BACKGROUND_PAUSE_MIN);
    const Case cases[] = {
        {20000, 0, 40},                 // not known yet: the longest
        {20000, 2e6, 20000 / (BACKGROUND_KEEP * 2e6) * 1000},
        {20000, 1e5, 40},               // a slow stream waits the longest
        {100, 2e6, shortest},           // a short read still waits the shortest
        {0, 2e6, shortest},
        {std::numeric_limits<size_t>::max(), 1, 40},
    };
    for (const auto& c : cases) {
        const auto t0 = Clock::now();
        ReadPace pace;
        if (c.free_rate > 0) {
            pace.read(t0, 0, false);
            pace.read(t0 + 1s, static_cast<size_t>(c.free_rate), false);
            ASSERT_DOUBLE_EQ(pace.free_rate(), c.free_rate);
        }
        const auto pause = pace.read(t0 + 2s, c.got, true);
        EXPECT_NEAR(in_ms(pause), c.pause_ms, 1e-3) << c.got << " bytes at " << c.free_rate;
        // Rounded, the pause never lets less than the share through.
        if (c.free_rate > 0 && c.got > 0 && pause > BACKGROUND_PAUSE_MIN && pause < BACKGROUND_PAUSE) {
            EXPECT_GE(static_cast<double>(c.got) / std::chrono::duration<double>(pause).count(), BACKGROUND_KEEP * c.free_rate);
        }
        // Back in front, it reads at once.
        EXPECT_EQ(pace.read(t0 + 3s, c.got, false), Clock::duration{});
    }
}

TEST(ReadPace, AReadThatComesLateShortensTheNextPauseByItsLatenessWithinTheBound) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    const auto in_ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    const auto of_ms = [](double ms) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
    };
    const double rate = 1e6;
    const size_t got = 20000;
    const double full = got / (BACKGROUND_KEEP * rate) * 1000;  // 36.4 ms
    const double bound = std::chrono::duration<double, std::milli>(BACKGROUND_CREDIT_MAX).count();
    struct Case {
        double late_ms;   // after the pause before ended
        double pause_ms;  // the next pause
    } cases[] = {
        {0, full},
        {5, full - 5},
        {bound, full - bound},
        {200, full - bound},  // a stall is not paid back in a burst
    };
    for (const auto& c : cases) {
        const auto t0 = Clock::now();
        ReadPace pace;
        pace.read(t0, 0, false);
        pace.read(t0 + 1s, static_cast<size_t>(rate), false);
        const auto first = pace.read(t0 + 2s, got, true);
        ASSERT_NEAR(in_ms(first), full, 1e-3);
        const auto at = t0 + 2s + first + of_ms(c.late_ms);
        const auto next = pace.read(at, got, true);
        EXPECT_NEAR(in_ms(next), c.pause_ms, 1e-3) << c.late_ms << " ms late";
        // Its credit spent, the read after an on-time wake-up pauses in full.
        EXPECT_NEAR(in_ms(pace.read(at + next, got, true)), full, 1e-3) << c.late_ms << " ms late";
        // A read in front ends the run: the next background read owes nothing.
        pace.read(at + next + 1ms, got, false);
        EXPECT_NEAR(in_ms(pace.read(at + next + 500ms, got, true)), full, 1e-3);
    }
}

// The share a run of background reads keeps: each read of sizes[i] (in
// turn) comes lates[i] (in turn) after the pause before it ended, for as
// many reads as `reads`; the bytes read over the time they took, as a share
// of the free rate.
double kept_share(double free_rate, const std::vector<size_t>& sizes, const std::vector<double>& lates_ms,
                  int reads, std::vector<std::chrono::steady_clock::duration>* pauses = nullptr) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    const auto t0 = Clock::now();
    ReadPace pace;
    pace.read(t0, 0, false);
    pace.read(t0 + 1s, static_cast<size_t>(free_rate), false);
    auto at = t0 + 2s;
    const auto first = at;
    double bytes = 0;
    for (int i = 0; i < reads; ++i) {
        const size_t got = sizes[static_cast<size_t>(i) % sizes.size()];
        const auto pause = pace.read(at, got, true);
        if (pauses) pauses->push_back(pause);
        if (i + 1 == reads) break;  // its bytes' time is not over yet
        bytes += static_cast<double>(got);
        const double late = lates_ms[static_cast<size_t>(i) % lates_ms.size()];
        at += pause + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(late));
    }
    return bytes / std::chrono::duration<double>(at - first).count() / free_rate;
}

TEST(ReadPace, KeepsItsShareWhenWakeUpsAreLateAndReadsSmallOrLarge) {
    // Lateness as seen on four loaded cores: about a millisecond at the
    // median, 6 ms at the 90th percentile, 14 ms now and then.
    const std::vector<double> on_time{0};
    const std::vector<double> loaded{0.5, 1.2, 1.0, 0.4, 6.0, 1.1, 1.3, 0.8, 2.5, 1.2,
                                     0.6, 1.2, 5.5, 0.9, 1.4, 1.0, 14.0, 1.2, 0.7, 3.0};
    // Read sizes from a stream that fills between reads (the size a
    // terminal holds), one whose output comes in bursts, so that a short
    // read's bytes take less than the shortest pause, and a mix.
    std::mt19937 gen(7);
    std::uniform_int_distribution<size_t> any_size(1000, 40000);
    std::vector<size_t> mixed(64);
    for (auto& m : mixed) m = any_size(gen);
    struct Case {
        const char* what;
        double free_rate;
        std::vector<size_t> sizes;
        const std::vector<double>& lates;
    } cases[] = {
        {"full reads on time", 2.2e6, {21786}, on_time},
        {"full reads, late", 2.2e6, {21786}, loaded},
        {"full reads of a faster stream, late", 2.6e6, {21786}, loaded},
        {"short reads between full ones, on time", 2.2e6, {2000, 30000}, on_time},
        {"short reads between full ones, late", 2.2e6, {2500, 36000}, loaded},
        {"reads of any size, late", 1.6e6, mixed, loaded},
    };
    for (const auto& c : cases) {
        std::vector<std::chrono::steady_clock::duration> pauses;
        const double kept = kept_share(c.free_rate, c.sizes, c.lates, 2000, &pauses);
        EXPECT_GE(kept, BACKGROUND_KEEP * 0.98) << c.what;
        EXPECT_LE(kept, BACKGROUND_KEEP * 1.02) << c.what;
        // Never more than one read a shortest pause, never a pause longer than the longest.
        for (const auto& p : pauses) {
            ASSERT_GE(p, BACKGROUND_PAUSE_MIN) << c.what;
            ASSERT_LE(p, BACKGROUND_PAUSE) << c.what;
        }
    }
}

TEST(ReadPace, ATerminalThatHoldsMoreThanALongestPauseWorthOwesNoMoreThanThat) {
    // A slow stream's full terminal: each read's bytes take 80 ms at the
    // share. It waits the longest after each, however many came before.
    std::vector<std::chrono::steady_clock::duration> pauses;
    const double rate = 65536 / (BACKGROUND_KEEP * 0.080);
    kept_share(rate, {65536}, {1.0}, 50, &pauses);
    for (const auto& p : pauses) ASSERT_EQ(p, BACKGROUND_PAUSE);
    // Then a shorter read owes only its own bytes, less the millisecond it came late.
    pauses.clear();
    kept_share(rate, {65536, 65536, 65536, 16384}, {1.0}, 4, &pauses);
    ASSERT_EQ(pauses.size(), 4u);
    const double own_ms = 16384 / (BACKGROUND_KEEP * rate) * 1000;  // 20 ms
    using Ms = std::chrono::duration<double, std::milli>;
    EXPECT_NEAR(Ms(pauses[3]).count(), own_ms - 1.0, 1e-3);
}

TEST_F(PtyTest, ExitGivesExactlyOnePtyExitWithoutReason) {
    auto pid = start("ex", {"/bin/sh", "-c", "echo bye; exit 3"});
    ASSERT_TRUE(host.wait_exit("ex"));
    for (const auto& e : host.events()) {
        if (e.name == "pty-exit") {
            EXPECT_EQ(e.payload.dump(), R"({"id":"ex"})");
        }
    }
    EXPECT_NE(host.output_of("ex").find("bye"), std::string::npos);
    // The record stays until the terminal is killed; its program has ended.
    auto pids = mgr.pids();
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_EQ(pids[0], (std::pair<std::string, std::uint32_t>("ex", pid)));
    EXPECT_TRUE(test::eventually([&] { return !mgr.live_local_pid("ex"); }));
    // Reaped when its output ended, not left a zombie until the terminal is killed.
    EXPECT_TRUE(test::eventually([&] { return !proc_info(static_cast<pid_t>(pid)); }))
        << "state " << proc_info(static_cast<pid_t>(pid)).value_or(ProcInfo{}).state;
    EXPECT_EQ(mgr.pids().size(), 1u);
    auto c = calls();
    EXPECT_NE(std::find(c.begin(), c.end(), "revoke_root ex " + std::to_string(pid)), c.end());
    EXPECT_NE(std::find(c.begin(), c.end(), "forget ex"), c.end());
    // The reaping is the reader's last step: no second end can follow it.
    EXPECT_EQ(host.count("pty-exit", "ex"), 1u);
}

TEST_F(PtyTest, KillEndsTheWholeProcessTreeQuickly) {
    auto pid = start("kb", {"/bin/bash", "--norc", "--noprofile", "-i"});
    // Jobs with job control get process groups of their own; a TERM-proof one too.
    ASSERT_TRUE(mgr.write("kb",
                          "sleep 1001 & (trap '' TERM HUP; sleep 1002) & sleep 1003 | cat & "
                          "echo MARK$((6*7))\n"));
    ASSERT_TRUE(host.wait_output("kb", "MARK42")) << host.output_of("kb");
    // The subshell starts its sleep on its own time.
    ASSERT_TRUE(test::eventually([&] { return live_members(static_cast<pid_t>(pid)).size() >= 4u; }))
        << live_members(static_cast<pid_t>(pid)).size();

    // The TERM-proof job is what would make the kill wait; its grace is half
    // a second and the bound only catches a kill that hangs.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(mgr.kill("kb"), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    // Signalled members finish dying on their own schedule; the whole tree must go.
    EXPECT_TRUE(test::eventually([&] { return live_members(static_cast<pid_t>(pid)).empty(); }));
    EXPECT_FALSE(mgr.live_local_pid("kb"));
    EXPECT_TRUE(mgr.pids().empty());
    EXPECT_FALSE(mgr.write("kb", "x"));
    // Killed on purpose: the end is reported once, by the time kill returns,
    // and the rights of its process are withdrawn.
    EXPECT_EQ(host.count("pty-exit", "kb"), 1u);
    auto c = calls();
    EXPECT_NE(std::find(c.begin(), c.end(), "revoke_root kb " + std::to_string(pid)), c.end());
    EXPECT_EQ(std::find(c.begin(), c.end(), "forget kb"), c.end());
    // A terminal started and ended after it reports its own end: the killed
    // one's reader had long finished and sent nothing more.
    start("kb-after", {"/bin/sh", "-c", "exit 0"});
    ASSERT_TRUE(host.wait_exit("kb-after"));
    EXPECT_EQ(host.count("pty-exit", "kb"), 1u);
}

TEST_F(PtyTest, ReplacedTerminalNeverReportsTheExitOfItsSuccessor) {
    auto first = start("same", {"/bin/sh"});
    ASSERT_TRUE(mgr.write("same", "echo one\n"));
    ASSERT_TRUE(host.wait_output("same", "one"));
    auto second = start("same", {"/bin/sh"});
    ASSERT_NE(first, second);
    EXPECT_TRUE(live_members(static_cast<pid_t>(first)).empty());
    ASSERT_TRUE(mgr.write("same", "echo two\n"));
    ASSERT_TRUE(host.wait_output("same", "two"));
    // The replacing start waited for the first one's reader to finish.
    EXPECT_EQ(host.count("pty-exit", "same"), 0u);
    EXPECT_EQ(mgr.live_local_pid("same"), second);

    ASSERT_TRUE(mgr.write("same", "exit\n"));
    ASSERT_TRUE(host.wait_exit("same"));
    // Reaped by its reader after its end was reported: the reader is through.
    EXPECT_TRUE(test::eventually([&] { return !proc_info(static_cast<pid_t>(second)); }));
    EXPECT_EQ(host.count("pty-exit", "same"), 1u);
    auto c = calls();
    EXPECT_EQ(std::count(c.begin(), c.end(), "forget same"), 1);
}

TEST_F(PtyTest, StartedProgramGetsACleanedEnvironment) {
    test::ScopedEnv a("CLAUDECODE", "1"), b("CLAUDE_CODE_ENTRYPOINT", "cli"),
        c("CLAUDE_CONFIG_DIR", "/cfg"), d("COR_VEX_SESSION_ID", "outer"),
        e("COR_VEX_AGENT", "1"), f("COR_VEX_EXEC_DEPTH", "2"), g("KEEP_ME", "yes"),
        h("CLAUDE_X", "x");
    start("env", {"/bin/sh", "-c", "env; echo END"}, 80, 24,
          {{"COR_VEX_SESSION_ID", "inner"}, {"TERM", "xterm-256color"}, {"CLAUDE_X", "again"},
           {"TERM", "dumb"}});
    ASSERT_TRUE(host.wait_exit("env"));
    std::string out = host.output_of("env");
    auto has = [&](const std::string& line) { return out.find("\n" + line + "\r\n") != std::string::npos ||
                                                     out.rfind(line + "\r\n", 0) == 0; };
    auto named = [&](const std::string& name) { return out.find(name + "=") != std::string::npos; };
    EXPECT_TRUE(has("CLAUDE_CONFIG_DIR=/cfg")) << out;
    EXPECT_TRUE(has("COR_VEX_SESSION_ID=inner")) << out;
    EXPECT_TRUE(has("KEEP_ME=yes")) << out;
    EXPECT_TRUE(has("CLAUDE_X=again")) << out;
    EXPECT_TRUE(has("TERM=dumb")) << out;  // a later pair wins
    EXPECT_FALSE(named("CLAUDECODE")) << out;
    EXPECT_FALSE(named("CLAUDE_CODE_ENTRYPOINT")) << out;
    EXPECT_FALSE(named("COR_VEX_AGENT")) << out;
    EXPECT_FALSE(named("COR_VEX_EXEC_DEPTH")) << out;
}

TEST_F(PtyTest, StartFailuresLeaveNothingBehind) {
    auto empty = mgr.spawn(&host, "e", SpawnPlan{});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "empty command");
    auto missing = mgr.spawn(&host, "m", SpawnPlan{.argv = {"/no/such/program"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message.rfind("spawn: ", 0), 0u) << missing.error().message;
    EXPECT_NE(missing.error().message.find("No such file or directory"), std::string::npos);
    EXPECT_TRUE(mgr.pids().empty());
    EXPECT_TRUE(host.events().empty());
    // Nothing comes later either: a terminal started after them reports its
    // end, and still nothing of theirs arrived.
    start("after", {"/bin/sh", "-c", "exit 0"});
    ASSERT_TRUE(host.wait_exit("after"));
    for (const auto& e : host.events()) EXPECT_EQ(e.payload.value("id", ""), "after") << e.name;
}

TEST_F(PtyTest, UnknownSessionAnswers) {
    EXPECT_EQ(mgr.write("nope", "x").error().message, "no such session");
    EXPECT_EQ(mgr.resize("nope", 80, 24).error().message, "no such session");
    EXPECT_EQ(mgr.kill("nope"), std::nullopt);
    EXPECT_EQ(mgr.live_local_pid("nope"), std::nullopt);
    EXPECT_EQ(mgr.live_host("nope"), std::nullopt);
    EXPECT_TRUE(calls().empty());
}

TEST_F(PtyTest, LargeInputToABusyProgramNeitherBlocksNorGetsLost) {
    const auto sink = root() / "typed.bin";
    const size_t size = 512 * 1024;
    const auto go = root() / "go";
    // The program reads nothing until the test has written everything.
    start("in", {"/bin/sh", "-c", "stty raw -echo; printf READY; while [ ! -e \"$2\" ]; do sleep 0.02; done; "
                                  "head -c \"$1\" > \"$0\"; printf DONE; sleep 5",
                 sink.string(), std::to_string(size), go.string()});
    ASSERT_TRUE(host.wait_output("in", "READY"));
    std::string data(size, '\0');
    std::mt19937 rng(1);
    for (auto& c : data) c = static_cast<char>('a' + rng() % 26);
    // In pieces, as typing and pasting arrive, while the program is not
    // reading: far more than the terminal holds, so a write that waited for
    // the reader would never return.
    auto writes = std::async(std::launch::async, [&] {
        for (size_t at = 0; at < size; at += 64 * 1024)
            if (!mgr.write("in", std::string_view(data).substr(at, 64 * 1024))) return false;
        // Other terminals and registry calls are not held up meanwhile.
        return static_cast<bool>(mgr.resize("in", 90, 30));
    });
    const bool returned = writes.wait_for(60s) == std::future_status::ready;
    test::write_file(go, "");
    ASSERT_TRUE(returned) << "a write waited for the program to read";
    EXPECT_TRUE(writes.get());
    ASSERT_TRUE(host.wait_output("in", "DONE"));
    EXPECT_TRUE(test::read_file(sink) == data);
}

// Records what the readers' hooks are told, each line with the terminal's id.
class HookLog {
public:
    ReaderHooks hooks(EventHost& host) {
        return ReaderHooks{
            .watch_output =
                [this](command::Host*, const std::string& id) -> ReaderHooks::Watch {
                    add("watch " + id);
                    // Its end shows when the reader drops the watch.
                    auto end = std::shared_ptr<void>(nullptr, [this, id](void*) { add("unwatch " + id); });
                    return [this, id, end](std::string_view chunk) {
                        std::lock_guard l(m_mutex);
                        m_seen[id].append(chunk);
                    };
                },
            .exited =
                [this, &host](const std::string& id) {
                    add("exited " + id + " after " + std::to_string(host.count("pty-exit", id)) + " pty-exit");
                },
            .start_failure = {},
        };
    }
    std::vector<std::string> lines() const {
        std::lock_guard l(m_mutex);
        return m_lines;
    }
    std::string seen(const std::string& id) const {
        std::lock_guard l(m_mutex);
        auto it = m_seen.find(id);
        return it == m_seen.end() ? "" : it->second;
    }

private:
    void add(std::string line) {
        std::lock_guard l(m_mutex);
        m_lines.push_back(std::move(line));
    }
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::map<std::string, std::string> m_seen;
};

// The terminals here are started in a registry made with the log's hooks.
class PtyHooksTest : public PtyTest {
protected:
    void SetUp() override {
        PtyTest::SetUp();
        mgr = PtyManager(EndHooks{}, log.hooks(host));
    }
    HookLog log;
};

TEST_F(PtyHooksTest, WatchSeesTheWholeOutputAndEndsBeforeTheExit) {
    start("hk", {"/bin/sh", "-c", "printf 'one\\n'; sleep 0.1; printf 'two\\n'"});
    ASSERT_TRUE(host.wait_exit("hk"));
    ASSERT_TRUE(host.wait_until([&](const auto&) { return log.lines().size() >= 3; }, 5s));
    EXPECT_EQ(log.seen("hk"), host.output_of("hk"));
    EXPECT_NE(log.seen("hk").find("two"), std::string::npos);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"watch hk", "unwatch hk", "exited hk after 0 pty-exit"}));
}

TEST_F(PtyHooksTest, ExitedIsToldOncePerPtyExitAndNotForAReplacedTerminal) {
    start("rp", {"/bin/sh"});
    ASSERT_TRUE(mgr.write("rp", "echo one\n"));
    ASSERT_TRUE(host.wait_output("rp", "one"));
    start("rp", {"/bin/sh"});
    (void)mgr.kill("rp");
    ASSERT_TRUE(host.wait_exit("rp"));
    // Both readers have said all they will: two watches ended, one exit.
    ASSERT_TRUE(test::eventually([&] { return log.lines().size() >= 5; })) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(host.count("pty-exit", "rp"), 1u);
    auto lines = log.lines();
    EXPECT_EQ(std::ranges::count(lines, "watch rp"), 2);
    EXPECT_EQ(std::ranges::count(lines, "unwatch rp"), 2);
    EXPECT_EQ(std::ranges::count(lines, "exited rp after 0 pty-exit"), 1);
    EXPECT_EQ(lines.size(), 5u);
}

// The hooks belong to the registry they were given to: a registry made
// without them, running beside it, watches nothing.
TEST_F(PtyHooksTest, EachRegistryUsesTheHooksItWasMadeWith) {
    PtyManager plain;  // made after the hooked registry, and before either starts a terminal
    start("kp", {"/bin/sh", "-c", "stty -echo; cat"});
    ASSERT_TRUE(plain.spawn(&host, "later", SpawnPlan{.argv = {"/bin/sh", "-c", "echo unwatched"}, .cwd = home().string()}));
    ASSERT_TRUE(host.wait_exit("later"));
    ASSERT_TRUE(mgr.write("kp", "still watched\n"));
    ASSERT_TRUE(host.wait_output("kp", "still watched"));
    ASSERT_TRUE(host.wait_until([&](const auto&) { return log.seen("kp").find("still watched") != std::string::npos; }, 5s));
    EXPECT_EQ(log.seen("later"), "");
    EXPECT_TRUE(std::ranges::none_of(log.lines(), [](const std::string& l) { return l.ends_with(" later") || l.starts_with("exited later"); }))
        << ::testing::PrintToString(log.lines());
}

TEST_F(PtyTest, DroppingTheLastHandleEndsEveryTerminal) {
    pid_t pid = 0;
    {
        PtyManager own;
        auto r = own.spawn(&host, "d", SpawnPlan{.argv = {"/bin/sh", "-c", "echo up; sleep 100"}});
        ASSERT_TRUE(r);
        pid = static_cast<pid_t>(*r);
        ASSERT_TRUE(host.wait_output("d", "up"));
    }
    EXPECT_TRUE(live_members(pid).empty());
}

// Ended together, every terminal gets its TERM before any is killed; one
// after another, each would find those before it dead. Each program notes
// on TERM how many of the others are dead already.
TEST_F(PtyTest, ManyStubbornTerminalsEndTogetherWithinTheBoundOfOne) {
    namespace fs = std::filesystem;
    constexpr int kCount = 10;
    const fs::path seen = root() / "seen";
    fs::create_directories(seen);
    // Deaf to HUP, and TERM only noted: each needs the full grace and then KILL.
    const std::string program = R"py(
import os, signal, sys, time
seen, me = sys.argv[1], sys.argv[2]
def dead(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        return True
def on_term(*_):
    others = [int(n[4:]) for n in os.listdir(seen) if n.startswith("pid.") and int(n[4:]) != os.getpid()]
    with open(os.path.join(seen, "term." + me), "w") as f:
        f.write(str(sum(dead(p) for p in others)))
signal.signal(signal.SIGHUP, signal.SIG_IGN)
signal.signal(signal.SIGTERM, on_term)
open(os.path.join(seen, "pid.%d" % os.getpid()), "w").close()
print("up", flush=True)
while True:
    time.sleep(1)
)py";
    std::vector<pid_t> pids;
    {
        PtyManager own;
        for (int i = 0; i < kCount; ++i) {
            const std::string id = "st" + std::to_string(i);
            auto r = own.spawn(&host, id,
                               SpawnPlan{.argv = {"/usr/bin/python3", "-c", program, seen.string(), std::to_string(i)}});
            ASSERT_TRUE(r);
            pids.push_back(static_cast<pid_t>(*r));
            ASSERT_TRUE(host.wait_output(id, "up"));
        }
        own = PtyManager();  // the last handle of the registry goes
    }
    for (pid_t pid : pids) EXPECT_TRUE(live_members(pid).empty());
    for (int i = 0; i < kCount; ++i) {
        const fs::path noted = seen / ("term." + std::to_string(i));
        ASSERT_TRUE(fs::exists(noted)) << "terminal " << i << " got no TERM before its KILL";
        EXPECT_EQ(test::read_file(noted), "0") << "terminal " << i << " got its TERM after others were killed";
    }
}

// A host terminal's reader holds the registry while it reconnects, so it can
// outlive the last handle and the front end it reported to. Once that front
// end has retired, nothing may reach it.
class RetiringHost : public command::Host {
public:
    void deliver(command::Event, const Json&) override {
        if (m_retired) m_late = true;
    }
    void retire_now() {
        retire();
        m_retired = true;
    }
    bool late() const { return m_late; }

private:
    std::atomic<bool> m_retired{false};
    std::atomic<bool> m_late{false};
};

TEST(PtyLifetime, AReaderThatOutlivesItsManagerNeverReachesARetiredHost) {
    testing::set_backoff_second(1ms);
    std::promise<void> entered, released, registry_gone;
    std::shared_future<void> release = released.get_future().share();
    std::atomic<int> calls{0};
    // Dropped with the registry's hooks: the registry itself has ended.
    std::shared_ptr<void> token(nullptr, [&](void*) { registry_gone.set_value(); });
    RetiringHost host;
    {
        PtyManager own(EndHooks{.forget = [token](const std::string&) {}});
        token.reset();
        SpawnPlan plan{.argv = {"/bin/sh", "-c", "exit 255"}, .host = "away"};
        plan.reconnect = [&]() -> std::expected<std::vector<std::string>, std::string> {
            if (calls++ == 0) {
                entered.set_value();
                release.wait();
            }
            return std::unexpected(std::string("The host is not there."));
        };
        ASSERT_TRUE(own.spawn(&host, "r", std::move(plan)));
        entered.get_future().wait();
    }
    host.retire_now();
    released.set_value();
    registry_gone.get_future().wait();
    testing::set_backoff_second(1000ms);
    EXPECT_FALSE(host.late());
}

TEST(PtyPayloads, OutputAndExitShapes) {
    EXPECT_EQ(output_payload("s", "hi!").dump(), R"({"id":"s","data":"aGkh"})");
    EXPECT_EQ(output_payload("s", "").dump(), R"({"id":"s","data":""})");
    EXPECT_EQ(output_payload("s", "ab").dump(), R"({"id":"s","data":"YWI="})");
    EXPECT_EQ(exit_payload("s", std::nullopt).dump(), R"({"id":"s"})");
    EXPECT_EQ(exit_payload("s", "why").dump(), R"({"id":"s","reason":"why"})");
    std::string big(65536, '\xff');
    EXPECT_EQ(test::base64_decode(output_payload("s", big)["data"]), big);
}

TEST(PtyPayloads, EmitTextLooksLikeTerminalOutput) {
    test::EventHost host;
    emit_text(&host, "s", "\x1b[2m[Corvex] note\x1b[0m\r\n");
    emit_text(&host, "s", "");
    emit_text(nullptr, "s", "nobody listens");
    auto ev = host.events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].name, "pty-output");
    EXPECT_EQ(host.output_of("s"), "\x1b[2m[Corvex] note\x1b[0m\r\n");
    EXPECT_EQ(ev[1].payload.dump(), R"({"id":"s","data":""})");
}

TEST(PtyKillGroup, RefusedArgumentsSignalNothing) {
    // A child in its own group that counts the signals it gets.
    // WINCH is numbered above TERM: the shell runs traps pending together
    // in signal order, so once the WINCH line is there a TERM sent before it
    // would have been written first.
    test::TempDir dir;
    const auto flag = dir / "got";
    const auto ready = dir / "ready";
    const std::string script = "trap 'echo TERM >> " + flag.string() + "' TERM; trap 'echo WINCH >> " + flag.string() +
                               "' WINCH; : > " + ready.string() + "; while :; do sleep 0.05; done";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setpgid(0, 0);
        ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(ready); }));
    for (const char* sig : {"", "TE-RM", "TERM ", "BOGUS"}) kill_group(sig, static_cast<std::uint32_t>(child));
    kill_group("TERM", 0);
    ::kill(child, SIGWINCH);
    ASSERT_TRUE(test::eventually([&] { return test::read_file(flag).find("WINCH") != std::string::npos; }));
    EXPECT_EQ(test::read_file(flag), "WINCH\n");
    kill_group("TERM", static_cast<std::uint32_t>(child));
    EXPECT_TRUE(test::eventually([&] { return test::read_file(flag).find("TERM") != std::string::npos; }))
        << test::read_file(flag);
    kill_group("KILL", static_cast<std::uint32_t>(child));
    int st = 0;
    ASSERT_EQ(::waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(WTERMSIG(st), SIGKILL);
}

}  // namespace
}  // namespace corvex::pty
