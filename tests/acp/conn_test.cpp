// The connection's JSON-RPC core against the shared fake agent: requests
// and answers in any order, time limits, the end of the agent's output, the
// order of updates, and the agent's requests to the client.
#include "acp/conn.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <latch>
#include <thread>

#include "acp/acp_fixture.hpp"
#include "acp/session.hpp"
#include "support/registrations.hpp"

namespace corvex::acp {
namespace {

using testing::events_of;
using testing::types_of;
using namespace std::chrono_literals;

// Once its output and error readers are done, a connection is held only by
// the registry (when it is still the current one) and the caller: nothing
// more can come from it.
bool readers_done(const std::shared_ptr<Conn>& c, long others = 2) {
    // A use count gives no signal to wait on, so it is polled every 10 ms for up to 30 seconds.
    // The default of 2 covers the registry's pointer and the caller's. A caller whose connection
    // the registry has already replaced passes 1.
    for (const auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
        if (c.use_count() <= others) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Fixture for tests that need one running session, ws-test-0001, whose fake agent follows a script
// given by the test.
class Connection : public testing::AcpTest {
protected:
    // Maps each method name to the steps the fake takes when it receives that method. The scenario
    // has to be in place before start(), which already exchanges initialize and session/new with
    // the agent. ASSERT cannot be used in a function that returns a value, so a failure is
    // recorded with EXPECT and a null pointer returned if no connection is found.
    std::shared_ptr<Conn> open(const Json& on = Json::object()) {
        Json s = Json::object();
        s["on"] = on;
        scenario(s);
        auto started = start();
        EXPECT_TRUE(started) << started.error().message;
        auto c = conn("ws-test-0001");
        EXPECT_TRUE(c);
        return c ? *c : nullptr;
    }
};

TEST_F(Connection, AnswersFindTheirRequestsInAnyOrder) {
    // The fake holds its answer to test/a until it has seen test/b, then waits another 0.1
    // seconds, so B goes out before A although A was asked first.
    auto c = open({{"test/a", Json::array({{{"wait_seen", "test/b"}}, {{"sleep", 0.1}}, {{"reply", "A"}}})},
                   {"test/b", Json::array({{{"reply", "B"}}})}});
    // request() blocks until its answer arrives, so the first one needs a thread of its own.
    auto a = std::async(std::launch::async, [&] { return c->request("test/a", Json::object()); });
    // Waiting here fixes the order of ids: test/a has reached the agent with id 3 before test/b is
    // given id 4.
    ASSERT_TRUE(wait_method("test/a"));
    auto b = c->request("test/b", Json::object());
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, "B");
    auto a_answer = a.get();
    ASSERT_TRUE(a_answer);
    EXPECT_EQ(*a_answer, "A");
    // Ids count from 1 over the whole connection: initialize, session/new, then these.
    std::vector<Json> ids;
    for (const auto& m : received()) ids.push_back(m["id"]);
    EXPECT_EQ(Json(ids).dump(), "[1,2,3,4]");
}

TEST_F(Connection, ATimedRequestGivesUpAndTheLateAnswerIsDropped) {
    // The late answer goes out only once the request gave up, and the next
    // answer only after it, on the same pipe: the connection reads them in
    // that order whatever the load.
    const std::string give_up = (root() / "gave-up").string(), late = (root() / "late-sent").string();
    auto c = open({{"test/slow", Json::array({{{"await_file", give_up}}, {{"reply", "late"}}, {{"bash", "touch '" + late + "'"}}})},
                   {"test/next", Json::array({{{"await_file", late}}, {{"reply", "next"}}})}});
    // The agent cannot answer before the give-up file exists, so the 200 ms always run out, on a
    // slow machine too.
    auto slow = c->request("test/slow", Json::object(), std::chrono::milliseconds(200));
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().message, "The agent did not answer test/slow.");
    test::write_file(give_up, "");
    auto next = c->request("test/next", Json::object(), std::chrono::seconds(30));
    ASSERT_TRUE(next);
    // Had the late answer been kept or matched to whichever request was waiting, this would read
    // "late".
    EXPECT_EQ(*next, "next");
}

TEST_F(Connection, AnswerShapes) {
    // Each method answers with one odd shape, with $id standing for the id of the request being
    // answered. The noise case puts lines that answer no waiting request, such as plain text, a
    // blank line, an array and an answer to the unknown id 99, ahead of the real reply.
    auto c = open({
        {"test/both", Json::array({{{"raw", R"({"jsonrpc":"2.0","id":$id,"result":1,"error":{"message":"no"}})"
                                             "\r\n"}}})},
        {"test/neither", Json::array({{{"raw", R"({"jsonrpc":"2.0","id":$id})" "\n"}}})},
        {"test/strid", Json::array({{{"raw", R"({"jsonrpc":"2.0","id":"$id","result":1})" "\n"}}})},
        {"test/noise", Json::array({{{"raw", "not json\n\n[1]\n{\"id\":99,\"result\":0}\n"}},
                                    {{"raw_hex", "7b226a736f6e727063223a22322e30227d0a"}},
                                    {{"reply", "after noise"}}})},
    });
    // When an answer carries both a result and an error, the error wins. The line also ends in
    // \r\n, which must not spoil the parse.
    auto both = c->request("test/both", Json::object(), std::chrono::seconds(30));
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().message, "no");
    // An answer with neither result nor error still ends the wait, as a success whose value is
    // null.
    auto neither = c->request("test/neither", Json::object(), std::chrono::seconds(30));
    ASSERT_TRUE(neither);
    EXPECT_EQ(*neither, nullptr);
    // An id sent back as a string does not match the number that was sent, so the request stays
    // open until its limit. The limit is short because this test has to sit it out.
    auto strid = c->request("test/strid", Json::object(), std::chrono::milliseconds(300));
    ASSERT_FALSE(strid);
    EXPECT_EQ(strid.error().message, "The agent did not answer test/strid.");
    auto noise = c->request("test/noise", Json::object(), std::chrono::seconds(30));
    ASSERT_TRUE(noise);
    // Getting this reply shows that the reader passed over every bad line before it and went on
    // reading.
    EXPECT_EQ(*noise, "after noise");
}

TEST_F(Connection, TheEndOfTheOutputReleasesEveryWaiterWithTheAgentsLastWords) {
    // The agent writes three error lines before it exits. The last is only blanks, so the cause
    // has to come from the second, with the spaces around it trimmed.
    auto c = open({{"test/wait", Json::array({{{"hang", true}}})},
                   {"test/die", Json::array({{{"stderr", "warming up"}},
                                             {{"stderr", "  fatal: token expired  "}},
                                             {{"stderr", "   "}},
                                             {{"exit", 3}}})}});
    // One waiter has a time limit and the other has none. The end of the output must release both,
    // well before the 30 seconds are up.
    auto timed = std::async(std::launch::async,
                            [&] { return c->request("test/wait", Json::object(), std::chrono::seconds(30)); });
    auto untimed = std::async(std::launch::async, [&] { return c->request("test/wait", Json::object()); });
    // Four messages are initialize, session/new and the two waits. Ending the agent before both
    // waits had arrived could refuse a request at the door instead of releasing a waiting one.
    ASSERT_TRUE(wait_received([](const std::vector<Json>& m) { return m.size() >= 4; }));
    (void)c->send(request_message(99, "test/die", Json::object()));

    const std::string last_words = "The agent has ended: fatal: token expired";
    auto t = timed.get();
    auto u = untimed.get();
    ASSERT_FALSE(t);
    ASSERT_FALSE(u);
    EXPECT_EQ(t.error().message, last_words);  // the agent's own cause, not "did not answer"
    EXPECT_EQ(u.error().message, last_words);

    ASSERT_TRUE(log.wait_type("exit"));
    // The events are counted only after both readers have finished, so a second exit event could
    // not slip in behind the check.
    ASSERT_TRUE(readers_done(c));
    auto exits = events_of(log.agent_events(), "exit");
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0]["reason"], last_words);

    // Once the end is marked, new messages are refused without being written. This refusal is the
    // short form, without the agent's last words.
    EXPECT_TRUE(c->ended.load());
    auto after = c->send(Json::object());
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message, "The agent has ended.");
    auto late = c->request("test/wait", Json::object());
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, "The agent has ended.");
}

// A job the agent left behind keeps its error stream open, so that stream
// never ends: the end still comes, after the short wait, and still names the
// last words the agent wrote before it went.
TEST_F(Connection, AnErrorStreamHeldOpenByALeftJobStillGivesTheLastWords) {
    const std::filesystem::path job_pid = root() / "job.pid";
    // The job's input and output are redirected but its error stream is not, so the error pipe is
    // the one stream it keeps open after the agent exits.
    auto c = open({{"test/die", Json::array({{{"bash", "sleep 120 </dev/null >/dev/null & echo $! > '" + job_pid.string() + "'"}},
                                             {{"stderr", "fatal: the disk is full"}},
                                             {{"exit", 3}}})}});
    (void)c->send(request_message(99, "test/die", Json::object()));
    ASSERT_TRUE(log.wait_type("exit"));
    ASSERT_TRUE(readers_done(c));
    const auto exits = events_of(log.agent_events(), "exit");
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0]["reason"], "The agent has ended: fatal: the disk is full");
    const pid_t job = std::stoi(test::read_file(job_pid));
    // Signal 0 delivers nothing and only asks whether the process exists. If the job had already
    // gone, the stream would have ended by itself and the test would prove nothing.
    EXPECT_EQ(::kill(job, 0), 0) << "the job held the stream all along";
    ::kill(job, SIGKILL);
}

// A left job that writes without pause keeps the error pipe never empty:
// the end must still come, and the error reader must still stop.
TEST_F(Connection, ALeftJobThatFloodsTheErrorStreamDoesNotHoldTheEnd) {
    const std::filesystem::path job_pid = root() / "job.pid";
    // Here the job's output is sent into the error stream, so a reader that drains until the pipe
    // is empty would never finish.
    auto c = open({{"test/die", Json::array({{{"bash", "yes noise </dev/null >&2 & echo $! > '" + job_pid.string() + "'"}},
                                             {{"exit", 3}}})}});
    (void)c->send(request_message(99, "test/die", Json::object()));
    // Both outcomes are kept in variables and asserted only after the job is killed. An ASSERT
    // here would leave the test at once, with the job still writing.
    const bool ended = log.wait_type("exit");
    const bool done = ended && readers_done(c);
    const pid_t job = std::stoi(test::read_file(job_pid));
    EXPECT_EQ(::kill(job, 0), 0) << "the job held the stream all along";
    ::kill(job, SIGKILL);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(done);
    const auto exits = events_of(log.agent_events(), "exit");
    ASSERT_EQ(exits.size(), 1u);
    // Only the start is compared, because how much of the flood is read before the end, and so
    // what follows these words, depends on timing.
    EXPECT_TRUE(exits[0]["reason"].get<std::string>().starts_with("The agent has ended")) << exits[0]["reason"];
}

TEST_F(Connection, UpdatesAreEmittedInOrderBeforeTheAnswerThatFollowsThem) {
    // A tool call that arrives already completed has to produce two events, a start and an end,
    // from this single update.
    Json update = {{"jsonrpc", "2.0"},
                   {"method", "session/update"},
                   {"params",
                    {{"sessionId", "sess-1"},
                     {"update",
                      {{"sessionUpdate", "tool_call"},
                       {"toolCallId", "t1"},
                       {"kind", "read"},
                       {"status", "completed"}}}}}};
    Json mode = {{"jsonrpc", "2.0"},
                 {"method", "session/update"},
                 {"params", {{"update", {{"sessionUpdate", "current_mode_update"}, {"modeId", "plan"}}}}}};
    Json init_answer = {{"protocolVersion", 1}, {"agentCapabilities", Json::object()}};
    // The fake sends the tool update before it answers initialize, and the mode update before it
    // answers test/go, so both orders are fixed on the pipe itself.
    scenario({{"on",
               {{"initialize", Json::array({{{"send", update}}, {{"reply", init_answer}}})},
                {"session/new", Json::array({{{"reply", {{"sessionId", "s"}, {"modes", {{"currentModeId", "a"}}}}}}})},
                {"test/go", Json::array({{{"send", mode}}, {{"reply", "done"}}})}}}});
    ASSERT_TRUE(start());
    auto c = *conn("ws-test-0001");

    auto events = log.agent_events();
    ASSERT_GE(events.size(), 3u);
    // Sent before the session existed: no agent session id yet.
    EXPECT_EQ(events[0]["agent_session_id"], nullptr);
    EXPECT_EQ(events[0]["event"]["type"], "tool_start");
    // The agent's own document is attached to only one of the two events made from it, the last,
    // so a listener does not get it twice.
    EXPECT_EQ(events[0]["raw"], nullptr);
    EXPECT_EQ(events[1]["event"]["type"], "tool_end");
    EXPECT_EQ(events[1]["raw"], update["params"]["update"]);
    EXPECT_EQ(events[2]["event"]["type"], "session_start");
    EXPECT_EQ(events[2]["agent_session_id"], "s");

    ASSERT_TRUE(c->request("test/go", Json::object()));
    // The mode update was handled before the answer reached the request.
    auto modes = events_of(log.agent_events(), "mode");
    // The scenario names a mode twice: "a" in the answer to session/new and "plan" in the later
    // update. The second event must be the update's.
    ASSERT_EQ(modes.size(), 2u);
    EXPECT_EQ(modes[1]["id"], "plan");
    EXPECT_EQ((**c->modes.lock())["currentModeId"], "plan");
}

TEST_F(Connection, TheModeIsRecordedOnlyOnceTheSessionHasModes) {
    auto c = open();
    // With no modes recorded the value is null, and setting a mode must leave it so rather than
    // create an object holding nothing but the current mode.
    c->mode_is("plan");
    EXPECT_EQ(**c->modes.lock(), nullptr);
    **c->modes.lock() = Json::parse(R"({"availableModes":[]})");
    // Now there is an object to write to: currentModeId is added and the key already there is
    // kept.
    c->mode_is("plan");
    EXPECT_EQ((**c->modes.lock()).dump(), R"({"availableModes":[],"currentModeId":"plan"})");
}

TEST_F(Connection, TheAgentsRequestsAreServedOrRefused) {
    Json send = Json::array();
    // These ids are the agent's own and run apart from the connection's, which has already used 1
    // and 2 for its requests. An incoming message with id 1 must be served as a request and not
    // taken for an answer.
    int id = 1;
    // Without a companion offering client calls, well-formed file and
    // terminal requests are refused.
    for (const auto& [method, params] : std::vector<std::pair<const char*, Json>>{
             {"fs/delete", Json::object()},
             {"Terminal/create", Json::object()},
             {"fs/read_text_file", {{"path", "a.txt"}}},
             {"terminal/create", {{"command", "ls"}}}}) {
        send.push_back({{"send", {{"jsonrpc", "2.0"}, {"id", id++}, {"method", method}, {"params", params}}}});
    }
    // The reply comes after the four requests on the same pipe, so once test/go returns, the
    // connection has read all of them.
    send.push_back({{"reply", Json::object()}});
    auto c = open({{"test/go", send}});
    ASSERT_TRUE(c->request("test/go", Json::object()));
    // Each request is served on a thread of its own, so the answers come in any order.
    ASSERT_TRUE(wait_received([](const std::vector<Json>& msgs) {
        for (int i = 1; i <= 4; ++i) {
            if (testing::answer_of(msgs, i).is_null()) return false;
        }
        return true;
    }));
    auto msgs = received();
    // Method names must match exactly, case included. Both fs/delete and Terminal/create get
    // -32601, the JSON-RPC code for an unknown method, while the two known methods below are
    // refused with -32000 and a reason.
    EXPECT_EQ(testing::answer_of(msgs, 1)["error"].dump(), R"({"code":-32601,"message":"Method not found: fs/delete"})");
    EXPECT_EQ(testing::answer_of(msgs, 2)["error"]["message"], "Method not found: Terminal/create");
    for (int i : {3, 4}) {
        EXPECT_EQ(testing::answer_of(msgs, i)["error"].dump(),
                  R"({"code":-32000,"message":"Corvex: this host has no client calls (client-calls/1), so Corvex )"
                  R"(does not read, write or run anything for the agent. Update Corvex, then restart the session."})");
    }
}

TEST_F(Connection, RequestsBeyondTheCapAreRefusedAtOnce) {
    // The latch keeps each served request inside the client call, so no place under the cap
    // becomes free until the test lets go.
    std::latch release(1);
    std::atomic<int> entered{0};
    seams.client_call = [&](Conn&, const std::string&, Json) -> Outcome {
        entered++;
        release.wait();
        return Json("read");
    };
    Json send = Json::array();
    // One request more than the cap allows. They are read in order, so the last one is the one
    // that finds no place.
    for (int i = 1; i <= kMaxAgentRequests + 1; ++i) {
        send.push_back(
            {{"send", {{"jsonrpc", "2.0"}, {"id", i}, {"method", "fs/read_text_file"}, {"params", Json::object()}}}});
    }
    send.push_back({{"reply", Json::object()}});
    auto c = open({{"test/go", send}});
    ASSERT_TRUE(c->request("test/go", Json::object()));
    // This answer has to come while the latch is still closed, which shows that the extra request
    // is refused at once rather than queued behind the others.
    ASSERT_TRUE(wait_answer_to(kMaxAgentRequests + 1));
    EXPECT_EQ(testing::answer_of(received(), kMaxAgentRequests + 1)["error"]["code"], -32603);
    // The refusal can overtake threads that were started but have not yet reached the seam, so the
    // count gets time to fill.
    for (const auto until = std::chrono::steady_clock::now() + 30s;
         entered.load() < kMaxAgentRequests && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    // Exactly the cap: the refused request never reached the client call.
    EXPECT_EQ(entered.load(), kMaxAgentRequests);
    release.count_down();
    ASSERT_TRUE(wait_received([](const std::vector<Json>& msgs) {
        for (int i = 1; i <= kMaxAgentRequests; ++i) {
            if (testing::answer_of(msgs, i).is_null()) return false;
        }
        return true;
    }));
    for (int i = 1; i <= kMaxAgentRequests; ++i) EXPECT_EQ(testing::answer_of(received(), i)["result"], "read");
}

// Fixture that adds the registrations, where a session's id reads "held" until its end is reported
// and "removing" afterwards.
class Registration : public testing::AcpTest {
protected:
    test::Registrations registrations;
};

TEST_F(Registration, AnAgentThatEndsByItselfIsReportedWhenItsIdQualifies) {
    scenario({{"on", {{"test/die", Json::array({{{"exit", 0}}})}}}});
    const std::string ok = "ws:sess.ok_1";
    // Only the first id qualifies, and it shows that a colon, a dot and an underscore are allowed.
    // The others fail one rule each: 7 characters are too few, 129 too many, and neither a blank
    // nor a slash may appear.
    const std::string ids[] = {ok, "ws-7byt", std::string(129, 'a'), "ws with blank", "ws/with/slash"};
    for (const auto& ws : ids) {
        registrations.hold(ws);
        ASSERT_TRUE(start(request(ws))) << ws;
        (void)(*conn(ws))->send(request_message(50, "test/die", Json::object()));
    }
    ASSERT_TRUE(log.wait_type("exit", 5));
    // The report may come after the exit event, so the states are read only when each connection's
    // readers are done.
    for (const auto& ws : ids) ASSERT_TRUE(readers_done(*conn(ws))) << ws;
    for (const auto& ws : ids) EXPECT_EQ(registrations.state(ws), ws == ok ? "removing" : "held") << ws;
}

TEST_F(Registration, ASessionRestartedUnderItsIdIsNotEndedByItsOldReader) {
    registrations.hold("ws-restart-1");
    ASSERT_TRUE(start(request("ws-restart-1")));
    auto first = conn("ws-restart-1");
    ASSERT_TRUE(first);
    // The second start replaces the first connection in the registry while the first one's reader
    // still has its end to handle.
    ASSERT_TRUE(start(request("ws-restart-1")));
    ASSERT_TRUE(log.wait_type("exit", 1));  // the first agent's output ended
    // The registry now holds the new connection, so the pointer in this test is the only one left
    // to the old one.
    ASSERT_TRUE(readers_done(*first, 1));
    // The old reader has finished, yet the id is still held: it must see that it is no longer the
    // current connection and leave the registration to its successor.
    EXPECT_EQ(registrations.state("ws-restart-1"), "held");
    EXPECT_TRUE(conn("ws-restart-1"));
}

// The agent may withdraw an ask while the thread serving it is storing it.
// However the two cross, the ask is answered exactly once, as cancelled, its
// card is closed once, and nothing is left behind.
TEST(Asks, AWithdrawalCrossingItsAskClosesItOnce) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd answers(fds[0]);
    std::atomic<int> closed{0};
    // A connection without an agent: what it would write to one goes into a pipe the test reads at
    // the end. The sink can run on either of the two racing threads, so the counter is atomic.
    auto c = Conn::create(Conn::Options{.ws_session = "ws-race",
                                        .agent = "a",
                                        .sink =
                                            [&](const std::string&, Json payload) {
                                                if (payload["event"]["kind"] == "withdrawn") ++closed;
                                            }},
                          UniqueFd(fds[1]), std::nullopt);
    // An answer is about 70 bytes, so 300 of them come to some 21 KB, well under the 64 KiB a
    // Linux pipe holds by default. A full pipe would block the writer, since nothing is read until
    // the loop is over.
    constexpr int kPairs = 300;  // their answers fit in the pipe unread
    for (int i = 0; i < kPairs; ++i) {
        // Both threads leave the latch together, which makes the two calls overlap in some rounds
        // and run in either order in others.
        std::latch go(2);
        std::thread store([&] {
            go.arrive_and_wait();
            c->store_ask("perm-" + std::to_string(i), Ask{.kind = AskKind::Permission, .field = std::nullopt, .id = i});
        });
        go.arrive_and_wait();
        c->withdraw_ask(Json{{"requestId", i}});
        // The thread uses the loop's own i by reference, so it must be finished before i moves on.
        store.join();
    }
    EXPECT_EQ(closed.load(), kPairs);
    EXPECT_TRUE((*c->asks.lock())->empty());
    // A withdrawal that comes first has to be remembered until its ask arrives. That note must go
    // too, or it would cancel a later ask with the same id.
    EXPECT_TRUE((*c->withdrawn.lock())->empty());
    c.reset();  // closes the writing end
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(answers.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    std::vector<int> ids;
    // Takes one answer per line. The text after the last newline is never parsed.
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        const Json answer = Json::parse(text.substr(at, nl - at));
        EXPECT_EQ(answer["result"].dump(), R"({"outcome":{"outcome":"cancelled"}})");
        ids.push_back(answer["id"].get<int>());
    }
    // Sorted ids that number 300 and equal 0 to 299 in turn rule out both a missing answer and a
    // doubled one.
    std::sort(ids.begin(), ids.end());
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(kPairs));
    for (int i = 0; i < kPairs; ++i) EXPECT_EQ(ids[static_cast<std::size_t>(i)], i);
}

}  // namespace
}  // namespace corvex::acp
