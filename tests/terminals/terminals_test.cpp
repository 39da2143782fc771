/*
 * Calls the terminal commands as plain functions, with no dispatcher in between, against a
 * PtyManager that runs real shells. Each test builds its command call by hand, and the terminals'
 * output and exit events come back through the event host. Shells answer in their own time, so a
 * test waits on the host before it reads output or counts events. Besides the manager, some
 * commands change registers outside it, such as the attach tickets and the list of share runs, and
 * the tests read those directly.
 */
#include "attach/registers.hpp"
#include "terminals/terminals.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "agents/neighbours.hpp"
#include "agents/session_ids.hpp"
#include "command/call.hpp"
#include "pty/pty.hpp"
#include "support/event_host.hpp"
#include "support/fixtures.hpp"

namespace corvex::terminals::terminals {
namespace {

using namespace std::chrono_literals;

class TerminalCommandsTest : public test::TempHomeTest {
protected:
    void TearDown() override {
        // Shells that a test left running are ended before the temporary home goes, since that
        // home is their working folder. The result is dropped because a shell may have ended by
        // itself in the meantime.
        for (const auto& [id, pid] : mgr.pids()) (void)mgr.kill(id);
        test::TempHomeTest::TearDown();
    }
    static command::Call call(const char* name, Json payload) { return command::Call(name, command::Payload(std::move(payload)), nullptr, nullptr); }
    // A failed ASSERT returns from this helper only; the test that called it runs on.
    void start(const std::string& id, std::vector<std::string> argv) {
        ASSERT_TRUE(mgr.spawn(&host, id, pty::SpawnPlan{.argv = std::move(argv), .cwd = home().string()}));
    }

    test::EventHost host;
    pty::PtyManager mgr;
};

TEST_F(TerminalCommandsTest, TypingAndResizingReachTheTerminal) {
    start("c1", {"/bin/sh"});
    // The echoed input shows D$((1+1)) as typed, so "D2" appears only once the shell has worked
    // out the sum. The size line was printed before it and can then be read without another wait.
    auto w = write_pty(mgr, call("write_pty", {{"id", "c1"}, {"data", "stty size; echo D$((1+1))\n"}}));
    ASSERT_TRUE(w) << w.error().message;
    EXPECT_TRUE(w->is_null());
    ASSERT_TRUE(host.wait_output("c1", "D2"));
    // The spawn plan names no size, so this is the default of 24 rows and 80 columns.
    EXPECT_NE(host.output_of("c1").find("24 80"), std::string::npos);
    // Sizes below the minimum are raised, not refused: 5 columns become 10 and 1 row becomes 2,
    // which stty then prints as "2 10".
    ASSERT_TRUE(resize_pty(mgr, call("resize_pty", {{"id", "c1"}, {"cols", 5}, {"rows", 1}})));
    ASSERT_TRUE(write_pty(mgr, call("write_pty", {{"id", "c1"}, {"data", "stty size\n"}})));
    ASSERT_TRUE(host.wait_output("c1", "2 10"));
}

TEST_F(TerminalCommandsTest, UnknownSessionAndBadArguments) {
    EXPECT_EQ(write_pty(mgr, call("write_pty", {{"id", "x"}, {"data", "a"}})).error().message, "no such session");
    EXPECT_EQ(resize_pty(mgr, call("resize_pty", {{"id", "x"}, {"cols", 1}, {"rows", 1}})).error().message,
              "no such session");
    // 70000 is above 65535, the largest column count a terminal's 16-bit size field holds. The
    // session is unknown too, yet the argument error is the one reported, so arguments are decoded
    // before the session is looked up.
    auto wide = resize_pty(mgr, call("resize_pty", {{"id", "x"}, {"cols", 70000}, {"rows", 1}}));
    ASSERT_FALSE(wide);
    EXPECT_EQ(wide.error().message.rfind("invalid args `cols` for command `resize_pty`", 0), 0u);
    EXPECT_FALSE(write_pty(mgr, call("write_pty", {{"id", "x"}})));
}

TEST_F(TerminalCommandsTest, DetachEndsTheTerminalAndCancelsAStartInProgress) {
    // The ticket stands for a start still under way: "d1" has no terminal yet. Detaching must
    // outdate the ticket all the same, so that the start can tell it is no longer wanted.
    auto ticket = attach::bump("d1");
    auto r = detach_pty(mgr, call("detach_pty", {{"id", "d1"}}));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_null());
    EXPECT_FALSE(attach::ticket_current("d1", ticket));

    start("d2", {"/bin/sh"});
    ASSERT_TRUE(detach_pty(mgr, call("detach_pty", {{"id", "d2"}})));
    EXPECT_TRUE(mgr.pids().empty());
}

TEST_F(TerminalCommandsTest, KillEndsTheSessionForGood) {
    // Puts "k1" on the list of share runs, so that its absence after the kill shows that kill_pty
    // took it off.
    agents::share_run_started("k1");
    start("k1", {"/bin/sh"});
    auto ticket = attach::bump("k1");
    // Host and queen are spelled out here and left out in the last call of this test, so both
    // forms have to decode.
    auto r = kill_pty(mgr, call("kill_pty", {{"id", "k1"}, {"host", "local"}, {"queen", false}}));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_null());
    EXPECT_TRUE(mgr.pids().empty());
    EXPECT_FALSE(std::ranges::count(test::listed_share_runs(), "k1") == 1);
    EXPECT_FALSE(attach::ticket_current("k1", ticket));
    // An id that runs nowhere still answers null.
    EXPECT_TRUE(kill_pty(mgr, call("kill_pty", {{"id", "nowhere"}})));
}

TEST_F(TerminalCommandsTest, KilledAndDetachedTerminalsReportTheirEndOnce) {
    using Command = Result<Json> (*)(const pty::PtyManager&, const command::Call&);
    const std::pair<const char*, Command> cases[] = {{"kill_pty", &kill_pty}, {"detach_pty", &detach_pty}};
    for (const auto& [name, command] : cases) {
        const std::string id = std::string("end-") + name;
        // With exec the sleep takes the shell's place and would run for 100 seconds, far beyond
        // the waits here. The exit event can then come only from the command under test, and
        // waiting for "up" makes sure the process is running first.
        start(id, {"/bin/sh", "-c", "echo up; exec sleep 100"});
        ASSERT_TRUE(host.wait_output(id, "up"));
        ASSERT_TRUE(command(mgr, call(name, {{"id", id}})));
        // A front end that closed the terminal waits for this event.
        EXPECT_TRUE(host.wait_exit(id)) << name;
        // A second exit event would come shortly after the first, so the count is taken after a
        // pause; counted at once, a duplicate could be missed.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(host.count("pty-exit", id), 1u) << name;
    }
}

TEST_F(TerminalCommandsTest, QuietSessions) {
    start("idle", {"/bin/sh"});
    start("other", {"/bin/sh"});
    // The background job gives the companion's shell a running child for 30 seconds, longer than
    // the polling below may take.
    ASSERT_TRUE(mgr.write("other", "sleep 30 &\n"));
    // Only the success of this first call is checked, because the shell may not have started its
    // job yet. It also shows that an unknown id and a null companion are accepted.
    auto r = quiet_sessions(mgr, call("quiet_sessions",
                                      {{"sessions",
                                        {{{"id", "unknown"}},
                                         {{"id", "idle"}, {"companion", nullptr}},
                                         {{"id", "idle"}, {"companion", "other"}}}}}));
    ASSERT_TRUE(r) << r.error().message;
    // The companion's shell runs a command, so only the plain candidate is quiet.
    EXPECT_TRUE(host.wait_until([&](const auto&) {
        // Both candidates carry the id "idle", so a single entry in the answer means that one of
        // them dropped out. The question is asked anew until the job shows up.
        auto again = quiet_sessions(mgr, call("quiet_sessions", {{"sessions", {{{"id", "idle"}}, {{"id", "idle"}, {"companion", "other"}}}}}));
        return again && *again == Json::array({"idle"});
    }, std::chrono::seconds(5)));
    EXPECT_EQ(*quiet_sessions(mgr, call("quiet_sessions", {{"sessions", Json::array()}})), Json::array());
    // A candidate must have an id: without one the whole call fails, whereas the empty list above
    // is a valid question with an empty answer.
    EXPECT_FALSE(quiet_sessions(mgr, call("quiet_sessions", {{"sessions", {{{"companion", "x"}}}}})));
}

}  // namespace
}  // namespace corvex::terminals::terminals
