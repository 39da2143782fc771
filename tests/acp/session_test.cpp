// Prompt turns, cancelling and stopping, the person's answers, modes and
// the role guard, against the shared fake agent.
#include "acp/session.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <future>
#include <set>
#include <thread>

#include "acp/acp_fixture.hpp"
#include "acp/queen_rules.hpp"
#include "agents/neighbours.hpp"
#include "orchestrator/queen_agent.hpp"

namespace corvex::acp {
namespace {

using testing::events_of;
using testing::types_of;

// A notification: it carries no id, so no answer is expected. The session id is the fixed
// "sess-1", the same one the prompt and cancel dumps below show going out.
Json update_msg(const Json& update) {
    return {{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", {{"sessionId", "sess-1"}, {"update", update}}}};
}

// The id is taken as Json because agents may use numbers or strings, and the tests need both: 7
// and "7" are different ids on the wire, yet both become the key "perm-7".
Json agent_request(const Json& id, const std::string& method, const Json& params) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
}

// Serves both for scenario steps and for direct calls to on_request. The options go in unchecked,
// so a test can pass null to see how a malformed list is handled.
Json permission_params(const Json& tool_call, const Json& options) {
    return {{"sessionId", "sess-1"}, {"toolCall", tool_call}, {"options", options}};
}

// One option that allows and one that rejects. The ids differ from the kinds, so an answer holding
// "never" shows that the option was found by its kind and sent back by its id.
const Json kOptions = Json::array({{{"optionId", "allow-1"}, {"name", "Allow"}, {"kind", "allow_once"}},
                                   {{"optionId", "never"}, {"name", "Never"}, {"kind", "reject_always"}}});

// A session with one fixed name against the scripted agent. The tests script the agent per method,
// start it, then compare two records: the events the client logged and the messages the agent
// received.
class Sessions : public testing::AcpTest {
protected:
    const std::string ws = "ws-test-0001";

    // Sets the script before the start, so the agent has it from its first message. A request
    // without a session name is replaced by the default one; a test that needs a guard or a first
    // prompt passes its own. The ASSERT leaves only this helper, not the calling test.
    void open(const Json& on = Json::object(), agents::StartRequest r = {}) {
        scenario({{"on", on}});
        if (r.ws_session.empty()) r = request();
        auto started = start(r);
        ASSERT_TRUE(started) << started.error().message;
    }
    // Only for a registered session: the lookup is dereferenced unchecked, and after a stop it
    // comes back empty.
    std::shared_ptr<Conn> c() { return *conn(ws); }
    // A snapshot by value: two calls can differ while the agent is still running, so tests first
    // wait for the event that ends what they look at.
    std::vector<Json> events() { return log.agent_events(); }
    // The messages the fake received with this method.
    std::vector<Json> sent(const std::string& method) {
        std::vector<Json> out;
        for (const auto& m : received()) {
            // The object check comes first because value() throws on anything else. Answers have
            // no method, read as "" here, and so are left out.
            if (m.is_object() && m.value("method", "") == method) out.push_back(m);
        }
        return out;
    }
};

// Seven updates of different kinds go out ahead of the reply, and each must become one event
// before turn_end. A turn that ended on the reply without first draining the updates would show
// them late or lose them.
TEST_F(Sessions, ATurnStreamsItsUpdatesBeforeItsEnd) {
    Json steps = Json::array();
    // What each becomes, in this order: thought and answer text both give "message", the tool call
    // "tool_start", its completion "tool_end", the plan "plan", the command list "notice", and a
    // replayed user message "turn_start". That is why the list below holds a second turn_start.
    for (const Json& u : {Json{{"sessionUpdate", "agent_thought_chunk"}, {"content", {{"type", "text"}, {"text", "hm"}}}},
                          Json{{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "hi"}}}},
                          Json{{"sessionUpdate", "tool_call"}, {"toolCallId", "t"}, {"kind", "read"}, {"title", "Read"}},
                          Json{{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t"}, {"status", "completed"}},
                          Json{{"sessionUpdate", "plan"}, {"entries", Json::array({{{"content", "a"}}})}},
                          Json{{"sessionUpdate", "available_commands_update"}, {"availableCommands", Json::array()}},
                          Json{{"sessionUpdate", "user_message_chunk"}, {"content", {{"type", "text"}, {"text", "old"}}}}}) {
        steps.push_back({{"send", update_msg(u)}});
    }
    // The extra _meta key is there to show that unknown fields of the reply survive in the raw
    // document.
    steps.push_back({{"reply", {{"stopReason", "end_turn"}, {"_meta", 1}}}});
    open({{"session/prompt", steps}});

    ASSERT_TRUE(prompt(ws, "hello", {}));
    ASSERT_TRUE(log.wait_type("turn_end"));
    EXPECT_EQ(types_of(events()),
              (std::vector<std::string>{"session_start", "turn_start", "message", "message", "tool_start", "tool_end",
                                        "plan", "notice", "turn_start", "turn_end"}));
    auto end = events().back();
    // Comparing the dumped text fixes the key order and the null summary as well as the values.
    EXPECT_EQ(end["event"].dump(), R"({"type":"turn_end","summary":null,"stop_reason":"end_turn"})");
    // The event is the client's own form, while raw is the agent's reply as it came, _meta
    // included.
    EXPECT_EQ(end["raw"].dump(), R"({"stopReason":"end_turn","_meta":1})");
    EXPECT_EQ(events()[1]["event"].dump(), R"({"type":"turn_start","prompt":"hello"})");
    EXPECT_EQ(sent("session/prompt")[0]["params"].dump(),
              R"({"sessionId":"sess-1","prompt":[{"type":"text","text":"hello"}]})");
    // Every event fits the front end's model: nothing was dropped on the way.
    ASSERT_TRUE(host.wait_until([&](const std::vector<test::Event>& e) { return e.size() == events().size(); }));
    EXPECT_FALSE(c()->busy.load());
}

// Checking for a running turn and claiming it must be one step. If both callers could pass the
// check before either claimed the turn, two prompts would reach the agent.
TEST_F(Sessions, TwoRacingPromptsStartOneTurn) {
    // The turn stays open until it is cancelled, so the slower caller surely meets a running turn.
    // With an immediate reply it could arrive after the first turn and rightly succeed.
    open({{"session/prompt", Json::array({{{"wait", "cancel"}}, {{"reply", {{"stopReason", "cancelled"}}}}})}});
    std::promise<void> go;
    // Both threads block on one shared future, so they set off together instead of in the order
    // they were created.
    std::shared_future<void> gate = go.get_future().share();
    auto racer = [&] {
        gate.wait();
        return prompt(ws, "same time", {});
    };
    auto a = std::async(std::launch::async, racer);
    auto b = std::async(std::launch::async, racer);
    go.set_value();
    Status ra = a.get(), rb = b.get();
    // Exactly one may succeed: two successes and two refusals both fail here.
    ASSERT_NE(ra.has_value(), rb.has_value());
    EXPECT_EQ((ra ? rb : ra).error().message, "The agent is still working on the last message.");
    // A successful prompt does not prove that the agent has read it yet, so wait for the message
    // before cancelling the turn.
    ASSERT_TRUE(wait_method("session/prompt"));

    ASSERT_TRUE(cancel(ws));
    ASSERT_TRUE(log.wait_type("turn_end"));
    EXPECT_EQ(events_of(events(), "turn_end")[0]["stop_reason"], "cancelled");
    // The losing prompt was refused on this side and never reached the agent.
    EXPECT_EQ(sent("session/prompt").size(), 1u);
    EXPECT_EQ(sent("session/cancel")[0].dump(),
              R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"sess-1"}})");
    // The turn is over: the next prompt is taken.
    EXPECT_TRUE(prompt(ws, "again", {}));
    // The second turn_start in the log, as the first belongs to the cancelled turn.
    ASSERT_TRUE(log.wait_type("turn_start", 2));
}

// A failed turn gives two events: one that says what went wrong ("limit", "access" or "error") and
// a turn_end whose stop reason agrees with it. The cases cover the error code, the wording, the
// status in the data, a JSON body used as message, and an agent that dies. Where wording fits two
// classes, access wins: "usage limit; run /login" is a sign-in matter, not a limit.
TEST_F(Sessions, AFailedTurnIsClassified) {
    struct Case {
        Json steps;
        std::vector<std::string> types;
        std::string message;
        std::string stop;
    } cases[] = {
        {Json::array({{{"error", {{"code", 429}, {"message", "slow down"}}}}}), {"limit", "turn_end"},
         "Rate limit: slow down", "limit"},
        {Json::array({{{"error", {{"code", -32000}, {"message", "Invalid API key"}}}}}), {"access", "turn_end"},
         "Invalid API key", "access"},
        {Json::array({{{"error", {{"code", -32000}, {"message", "usage limit; run /login"}}}}}), {"access", "turn_end"},
         "usage limit; run /login", "access"},
        {Json::array({{{"error", {{"code", -32000}, {"message", "refused"}, {"data", {{"status", 401}}}}}}}),
         {"access", "turn_end"}, "authentication_failed: refused", "access"},
        {Json::array({{{"error", {{"code", -32000}, {"message", "refused"}, {"data", {{"status", 429}}}}}}}),
         {"limit", "turn_end"}, "Rate limit: refused", "limit"},
        {Json::array({{{"error", {{"code", -32603}, {"message", "boom"}}}}}), {"error", "turn_end"}, "boom", "error"},
        // Gemini CLI passes a model service's refusal on as the service's JSON body.
        {Json::array({{{"error",
                        {{"code", -32603},
                         {"message", R"({"error":{"code":400,"message":"No.","status":"invalid_request_error"}})"}}}}}),
         {"error", "turn_end"}, "The model service refused the request (400): No.", "error"},
        {Json::array({{{"stderr", "panic: out of memory"}}, {{"exit", 2}}}), {"error", "turn_end"},
         "The agent has ended: panic: out of memory", "error"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // A session of its own for each case, as the log is shared and is later filtered by this
        // name.
        auto r = request("ws-fail-" + std::to_string(n++));
        scenario({{"on", {{"session/prompt", c.steps}}}});
        ASSERT_TRUE(start(r));
        // The log still holds the turn_end of earlier cases. Waiting for just any turn_end would
        // succeed at once from the second case on, so only events from this index count.
        const std::size_t before = events().size();
        ASSERT_TRUE(prompt(r.ws_session, "go", {}));
        ASSERT_TRUE(log.wait([&](const std::vector<Json>& e) {
            for (std::size_t i = before; i < e.size(); ++i) {
                if (e[i]["event"]["type"] == "turn_end") return true;
            }
            return false;
        }));
        std::vector<Json> mine;
        // Drops what is not part of the failure. "exit" is among it because the last case ends its
        // agent, and that event is no part of the turn. What remains must be exactly the
        // classifying event and the turn_end.
        for (const auto& e : events()) {
            if (e["ws_session"] == r.ws_session && e["event"]["type"] != "turn_start" &&
                e["event"]["type"] != "session_start" && e["event"]["type"] != "exit")
                mine.push_back(e);
        }
        ASSERT_EQ(types_of(mine), c.types);
        EXPECT_EQ(mine[0]["event"]["message"], c.message);
        // Limit and access events name the provider they concern; a plain error is not checked for
        // one.
        if (c.types[0] != "error") {
            EXPECT_EQ(mine[0]["event"]["provider"], "fake");
        }
        if (c.types[0] == "access") {
            EXPECT_EQ(mine[0]["event"]["reason"], "signed_out");
        }
        EXPECT_EQ(mine[1]["event"]["stop_reason"], c.stop);
        // There was no successful reply to pass on, so the end of a failed turn has no raw
        // document.
        EXPECT_EQ(mine[1]["raw"], nullptr);
    }
}

// Codex passes a model service's refusal on as its answer's text, and ends
// the turn as if it had answered: the refusal is said in words, once, and the
// turn failed.
TEST_F(Sessions, ARefusalPassedOnAsTheAnswerFailsTheTurn) {
    // This body has no numeric code, so the sentence expected below has no number in brackets,
    // unlike the "(400)" case above.
    const std::string body = R"({"type":"error","error":{"type":"invalid_request_error","message":"Refused here."}})";
    open({{"session/prompt",
           Json::array({{{"send", update_msg({{"sessionUpdate", "agent_message_chunk"},
                                              {"content", {{"type", "text"}, {"text", body + "\n\n"}}}})}},
                        {{"reply", {{"stopReason", "end_turn"}}}}})}});
    // The chunk ends in two newlines, so the body has to be recognised in spite of trailing white
    // space.
    ASSERT_TRUE(prompt(ws, "go", {}));
    ASSERT_TRUE(log.wait_type("turn_end"));
    // No "message" event: the JSON must not also be shown as the agent's answer.
    EXPECT_EQ(types_of(events()), (std::vector<std::string>{"session_start", "turn_start", "error", "turn_end"}));
    EXPECT_EQ(events_of(events(), "error")[0]["message"], "The model service refused the request: Refused here.");
    // The agent replied with end_turn, so the stop reason here comes from the recognised refusal
    // and not from the reply.
    EXPECT_EQ(events_of(events(), "turn_end")[0]["stop_reason"], "error");
}

// Three prompts refused before anything is sent, each with its own text: an unknown session, an
// attachment that is not there, and a connection without a session id.
TEST_F(Sessions, PromptRefusals) {
    open();
    auto missing = prompt("ws-nobody", "x", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "This agent session is not running.");
    auto gone = prompt(ws, "x", {(root() / "gone.txt").string()});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "gone.txt: the file is not there (moved or deleted?).");
    // A refused prompt must not leave the session claimed. If busy stayed set, each later prompt
    // would be told that the agent is still working.
    EXPECT_FALSE(c()->busy.load());

    // A connection registered before its handshake has no session.
    int fds[2];
    // The pipe only gives the connection a descriptor to write to; no agent is behind it. The read
    // end is closed here, and the write end passes to the UniqueFd.
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    auto bare = Conn::create(Conn::Options{.ws_session = "ws-bare", .agent = "fake"}, UniqueFd(fds[1]), std::nullopt);
    (**conns().lock())["ws-bare"] = bare;
    // The entry was put into the registry by hand, so prompt finds a connection, but no handshake
    // ever gave it a session id.
    auto early = prompt("ws-bare", "x", {});
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message, "The agent has no session yet.");
    // Takes the hand-made entry out of the shared registry again.
    stop("ws-bare");
}

// The text comes first and the file follows as a block of its own: a link to it, named by its file
// name alone and not by its whole path.
TEST_F(Sessions, AttachmentsTravelAsBlocks) {
    test::write_file(root() / "notes.txt", "n");
    open({{"session/prompt", Json::array({{{"reply", {{"stopReason", "end_turn"}}}}})}});
    ASSERT_TRUE(prompt(ws, "see", {(root() / "notes.txt").string()}));
    ASSERT_TRUE(wait_method("session/prompt"));
    auto blocks = sent("session/prompt")[0]["params"]["prompt"];
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[1]["type"], "resource_link");
    EXPECT_EQ(blocks[1]["name"], "notes.txt");
}

// The order matters to the agent: it is still waiting for both asks, so they are answered as
// cancelled first and the cancel follows. An ask left open would keep its card on the screen and
// the agent waiting.
TEST_F(Sessions, CancelClosesTheOpenAsksBeforeItSendsTheCancel) {
    Json schema = {{"type", "object"}, {"properties", {{"F", {{"type", "boolean"}}}}}};
    open({{"session/prompt",
           Json::array({{{"send", agent_request(7, "session/request_permission",
                                                permission_params({{"kind", "edit"}}, kOptions))}},
                        {{"send", agent_request("q-1", "elicitation/create",
                                                {{"message", "Sure?"}, {"requestedSchema", schema}})}},
                        {{"wait", "cancel"}},
                        {{"reply", {{"stopReason", "cancelled"}}}}})}});
    ASSERT_TRUE(prompt(ws, "edit it", {}));
    // The asks may be shown in either order, so both are waited for. Cancelling earlier could miss
    // one of them.
    ASSERT_TRUE(log.wait_type("question"));
    ASSERT_TRUE(log.wait_type("needs_permission"));
    ASSERT_TRUE(cancel(ws));
    ASSERT_TRUE(log.wait_type("turn_end"));

    // Requests and notifications are noted by method, answers by their result, so one list shows
    // how the two kinds follow each other.
    std::vector<std::string> order;
    for (const auto& m : received()) {
        if (m.contains("method")) {
            order.push_back(m["method"]);
        } else {
            order.push_back(m.at("result").dump());
        }
    }
    // Three messages open the session and start the turn, two answers close the asks, and the
    // cancel comes last: 3 + 2 + 1 = 6.
    ASSERT_EQ(order.size(), 6u);
    EXPECT_EQ(order[5], "session/cancel");
    // A set, because the order of the two answers does not matter. Each kind of ask has its own
    // form of cancelling: an outcome for a permission, an action for a question.
    std::set<std::string> answers{order[3], order[4]};
    EXPECT_EQ(answers, (std::set<std::string>{R"({"outcome":{"outcome":"cancelled"}})", R"({"action":"cancel"})"}));
    // Cancelling also removed the ask, so a late click on its card is refused and no second answer
    // goes out.
    auto again = respond(ws, "perm-7", "allow-1");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "This question was already answered.");
}

// Both asks carry the same title; only the kind differs. Without a kind the rules answer by
// themselves with the allowing option, while with kind "read" the ask goes to the person, who
// rejects it here.
TEST_F(Sessions, TheOrchestratorsOwnToolIsAnsweredAndAReadIsLeftToThePerson) {
    // The registration and the rules are in place before the session opens, so the first ask
    // already meets them.
    queen_agent::register_session(ws, "fake", true);
    rules = orchestrator_rules();
    open({{"session/prompt",
           Json::array({{{"send", agent_request(7, "session/request_permission",
                                                permission_params({{"title", "cloud_overview"}}, kOptions))}},
                        {{"await_reply", 7}},
                        {{"send", agent_request(8, "session/request_permission",
                                                permission_params({{"title", "cloud_overview"}, {"kind", "read"}},
                                                                  kOptions))}},
                        {{"await_reply", 8}},
                        {{"reply", {{"stopReason", "end_turn"}}}}})}});
    // The script awaits the answer to 7 before it sends 8. Nobody here answers 7, so the second
    // ask appears only if the rules did.
    ASSERT_TRUE(prompt(ws, "look", {}));
    ASSERT_TRUE(log.wait_type("needs_permission"));
    ASSERT_TRUE(respond(ws, "perm-8", "never"));
    ASSERT_TRUE(log.wait_type("turn_end"));
    // The registration is held outside the fixture, under a session name that other tests use too,
    // so it is taken back.
    queen_agent::reset_for_tests();

    EXPECT_EQ(testing::answer_of(received(), 7)["result"].dump(), R"({"outcome":{"outcome":"selected","optionId":"allow-1"}})");
    EXPECT_EQ(testing::answer_of(received(), 8)["result"].dump(), R"({"outcome":{"outcome":"selected","optionId":"never"}})");
    const auto asks = testing::events_of(events(), "needs_permission");
    // Only the second ask was shown: one that the rules answer never becomes a card.
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_EQ(asks[0]["request_id"], "perm-8");
}

TEST_F(Sessions, AQuestionTheAgentWithdrawsIsClosedAndAnsweredOnce) {
    // The agent asks twice and withdraws the first ask; the second stays.
    open({{"session/prompt",
           Json::array({{{"send", agent_request(7, "session/request_permission",
                                                permission_params({{"kind", "edit"}}, kOptions))}},
                        {{"send", agent_request(8, "session/request_permission",
                                                permission_params({{"kind", "edit"}}, kOptions))}},
                        {{"send", {{"jsonrpc", "2.0"}, {"method", "$/cancel_request"}, {"params", {{"requestId", 7}}}}}},
                        {{"send", {{"jsonrpc", "2.0"}, {"method", "$/cancel_request"}, {"params", {{"requestId", 99}}}}}},
                        {{"await_reply", 7}},
                        {{"await_reply", 8}},
                        {{"reply", {{"stopReason", "end_turn"}}}}})}});
    // The script also withdraws request 99, which was never asked. That must pass without an
    // effect: the turn goes on and ask 8 stays open.
    ASSERT_TRUE(prompt(ws, "edit it", {}));
    ASSERT_TRUE(log.wait_type("notice"));
    // The card of the withdrawn ask closes; answering it is refused, and
    // the agent got exactly one answer for it: cancelled.
    Json closed;
    for (const auto& e : log.agent_events())
        if (e["event"]["type"] == "notice") closed = e["event"];
    EXPECT_EQ(closed["kind"], "withdrawn");
    EXPECT_EQ(closed["request_id"], "perm-7");
    // What the front end receives names the card too: the notice itself is
    // cut to the model's kind and message, its raw document keeps the key.
    ASSERT_TRUE(host.wait_until([](const std::vector<test::Event>& shown) {
        for (const auto& e : shown)
            if (e.name == "agent-event" && e.payload["event"]["type"] == "notice") return true;
        return false;
    }));
    // Only the first form is compared in full: the event shown holds kind and message, and the
    // request id has to be taken from raw to find the card that closes.
    for (const auto& e : host.events()) {
        if (e.name != "agent-event" || e.payload["event"]["type"] != "notice") continue;
        EXPECT_EQ(e.payload["event"].dump(),
                  R"({"type":"notice","kind":"withdrawn","message":"The agent no longer waits for this answer."})");
        EXPECT_EQ(e.payload["raw"].dump(), R"({"request_id":"perm-7"})");
    }
    auto late = respond(ws, "perm-7", "allow-1");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, "This question was already answered.");
    // The second ask is served on a thread of its own: answered once it is shown.
    ASSERT_TRUE(log.wait([](const std::vector<Json>& events) {
        for (const auto& e : events_of(events, "needs_permission"))
            if (e["request_id"] == "perm-8") return true;
        return false;
    }));
    auto second = respond(ws, "perm-8", "allow-1");
    ASSERT_TRUE(second) << second.error().message;
    ASSERT_TRUE(log.wait_type("turn_end"));
    std::vector<Json> answers;
    // The client's own requests have ids as well, possibly the same numbers, so a message with a
    // method is not counted as an answer.
    for (const auto& m : received())
        if (m.contains("id") && !m.contains("method") && (m["id"] == 7 || m["id"] == 8)) answers.push_back(m);
    ASSERT_EQ(answers.size(), 2u);
    // The order is certain: 8 was answered only after the withdrawal of 7 had been announced.
    EXPECT_EQ(answers[0]["id"], 7);
    EXPECT_EQ(answers[0]["result"].dump(), R"({"outcome":{"outcome":"cancelled"}})");
    EXPECT_EQ(answers[1]["id"], 8);
    EXPECT_EQ(answers[1]["result"].dump(), R"({"outcome":{"outcome":"selected","optionId":"allow-1"}})");
}

// The agent hangs with an ask open, so nothing ends by itself: stop has to answer the ask, end the
// process and unregister the session, in that order.
TEST_F(Sessions, StopAnswersTheAgentBeforeEndingIt) {
    open({{"session/prompt",
           Json::array({{{"send", agent_request(3, "session/request_permission",
                                                permission_params({{"kind", "edit"}}, kOptions))}},
                        {{"hang", true}}})}});
    ASSERT_TRUE(prompt(ws, "x", {}));
    ASSERT_TRUE(log.wait_type("needs_permission"));
    // Taken before the stop, as the id can no longer be asked for afterwards.
    auto pid = child_pid(ws);
    ASSERT_TRUE(pid);
    stop(ws);
    EXPECT_EQ(testing::answer_of(received(), 3)["result"].dump(), R"({"outcome":{"outcome":"cancelled"}})") << received_bytes();
    // Signal 0 sends nothing and only tests whether the process exists. A child that has ended but
    // was not waited for still exists, so a failure here means that it was reaped too.
    EXPECT_NE(::kill(static_cast<pid_t>(*pid), 0), 0);  // ended and reaped
    EXPECT_FALSE(conn(ws));
    EXPECT_EQ(child_pid(ws), std::nullopt);
    stop(ws);  // nothing left to do
    // The turn ends with the agent, as the person asked: no error of its own,
    // and the end says whose it was. The turn's end and the agent's come
    // from two threads, in either order.
    ASSERT_TRUE(log.wait_type("exit"));
    ASSERT_TRUE(log.wait_type("turn_end"));
    EXPECT_EQ(events_of(events(), "turn_end")[0]["stop_reason"], "cancelled");
    EXPECT_TRUE(events_of(events(), "error").empty());
    EXPECT_EQ(events_of(events(), "exit")[0]["reason"], "You stopped this session.");
}

// An agent that ends by itself loses its process id but keeps its entry, whereas stop removes
// both.
TEST_F(Sessions, TheProcessIdOnlyWhileTheAgentRuns) {
    open({{"test/die", Json::array({{{"exit", 0}}})}});
    ASSERT_TRUE(child_pid(ws));
    (void)c()->send(request_message(9, "test/die", Json::object()));
    ASSERT_TRUE(log.wait_type("exit"));
    // The id may outlive the exit event by a moment, so it is polled: 3000 rounds of 10 ms, at
    // most about 30 seconds.
    for (int i = 0; i < 3000 && child_pid(ws); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(child_pid(ws), std::nullopt);
    EXPECT_TRUE(conn(ws));  // still registered until stopped
}

// How the chosen option becomes the agent's answer. An empty option means no choice: it cancels a
// permission and declines a question.
TEST_F(Sessions, ThePersonsAnswers) {
    // Two properties, of which only the first, F, appears in the answers below: one choice fills
    // one field.
    Json bool_schema = {{"properties", {{"F", {{"type", "boolean"}}}, {"G", {{"type", "string"}}}}}};
    Json steps = Json::array();
    const Json asks[] = {
        agent_request(1, "session/request_permission", permission_params({{"kind", "edit"}}, kOptions)),
        agent_request(2, "session/request_permission", permission_params({{"kind", "edit"}}, kOptions)),
        agent_request(3, "elicitation/create", {{"requestedSchema", bool_schema}}),
        agent_request(4, "elicitation/create", {{"requestedSchema", bool_schema}}),
        agent_request(5, "elicitation/create", {{"requestedSchema", bool_schema}}),
        agent_request(6, "elicitation/create", {{"requestedSchema", {{"properties", Json::object()}}}}),
    };
    for (const auto& a : asks) steps.push_back({{"send", a}});
    steps.push_back({{"hang", true}});
    open({{"session/prompt", steps}});
    ASSERT_TRUE(prompt(ws, "x", {}));
    // The asks can be shown in any order, so wait until all are there: two permissions and four
    // questions.
    ASSERT_TRUE(log.wait([](const std::vector<Json>& e) {
        return events_of(e, "needs_permission").size() + events_of(e, "question").size() == 6;
    }));
    // For a boolean field only the exact word counts: "true" becomes the JSON value true, while
    // "True" is passed on as text. A schema without properties has nowhere to put the choice, so
    // its content stays empty.
    struct Case {
        std::string key, option, answer;
    } cases[] = {
        {"perm-1", "allow-1", R"({"outcome":{"outcome":"selected","optionId":"allow-1"}})"},
        {"perm-2", "", R"({"outcome":{"outcome":"cancelled"}})"},
        {"ask-3", "true", R"({"action":"accept","content":{"F":true}})"},
        {"ask-4", "True", R"({"action":"accept","content":{"F":"True"}})"},
        {"ask-5", "", R"({"action":"decline"})"},
        {"ask-6", "anything", R"({"action":"accept","content":{}})"},
    };
    // Runs along with the cases, which must therefore stay in the order of the request ids 1 to 6.
    int id = 1;
    for (const auto& c : cases) {
        ASSERT_TRUE(respond(ws, c.key, c.option)) << c.key;
        // respond may return before the agent has noted the line, so wait for it before reading.
        ASSERT_TRUE(wait_answer_to(id));
        EXPECT_EQ(testing::answer_of(received(), id)["result"].dump(), c.answer) << c.key;
        ++id;
    }
    auto twice = respond(ws, "perm-1", "allow-1");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message, "This question was already answered.");
}

// An ask may be removed only once its answer is written. Were it removed first, a failed write
// would lose the answer and the person could not try again.
TEST_F(Sessions, AnAnswerThatCannotBeWrittenKeepsTheAsk) {
    open();
    // Handed straight to the connection as if the agent had sent it, so the ask is there when the
    // call returns and no scripted turn is needed.
    c()->on_request(8, "session/request_permission", permission_params({{"kind", "edit"}}, kOptions));
    // Writes fail while the agent lives on (its input stays open here).
    UniqueFd kept = std::exchange(**c()->input.lock(), UniqueFd(::open("/dev/full", O_WRONLY | O_CLOEXEC)));
    auto failed = respond(ws, "perm-8", "allow-1");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "The agent stopped reading: No space left on device (os error 28)");
    auto again = respond(ws, "perm-8", "allow-1");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, failed.error().message);  // still open, not "already answered"

    c()->ended.store(true);  // once the agent has ended, nothing waits for the answer any more
    // The first call is checked only for failing; the text is compared on the next one, when the
    // ask is gone.
    ASSERT_FALSE(respond(ws, "perm-8", "allow-1"));
    EXPECT_EQ(respond(ws, "perm-8", "allow-1").error().message, "This question was already answered.");
}

// The number 7 and the string "7" are different request ids but give the same key, "perm-7". Only
// one ask can be held under a key, so the older one is answered as cancelled instead of being left
// waiting.
TEST_F(Sessions, ASecondAskUnderTheSameKeyClosesTheFirst) {
    open();
    c()->on_request(7, "session/request_permission", permission_params({{"kind", "edit"}}, kOptions));
    c()->on_request("7", "session/request_permission", permission_params({{"kind", "edit"}}, kOptions));
    ASSERT_TRUE(wait_answer_to(7));
    EXPECT_EQ(testing::answer_of(received(), 7)["result"].dump(), R"({"outcome":{"outcome":"cancelled"}})");
    ASSERT_TRUE(respond(ws, "perm-7", "allow-1"));
    // The answer must carry the id as the agent wrote it, here the string. An id rebuilt from the
    // key would lose its type.
    ASSERT_TRUE(wait_answer_to("7"));
    EXPECT_EQ(testing::answer_of(received(), "7")["result"]["outcome"]["optionId"], "allow-1");
}

// What is shown falls back step by step. The tool is the title, else the kind, else "a tool"; the
// detail is the command, else the first location's path, else nothing.
TEST_F(Sessions, PermissionRequestsAsThePersonSeesThem) {
    open();
    // In the first command the number 1 is skipped, which gives "git status", yet the input keeps
    // it. In the second the empty command does not count, so the path is shown. The last has a
    // tool call that is no object and another session's id, and is still shown.
    struct Case {
        Json params;
        std::string tool, detail, input;
    } cases[] = {
        {permission_params({{"kind", "execute"}, {"title", "Run"}, {"rawInput", {{"command", {"git", 1, "status"}}}}},
                           kOptions),
         "Run", "git status", R"({"command":["git",1,"status"]})"},
        {permission_params({{"kind", "edit"}, {"locations", Json::array({{{"path", "src/a.rs"}}})},
                            {"rawInput", {{"command", ""}}}},
                           kOptions),
         "edit", "src/a.rs", R"({"command":""})"},
        {permission_params({{"rawInput", nullptr}}, nullptr), "a tool", "", "null"},
        {{{"sessionId", "someone-else"}, {"toolCall", "x"}}, "a tool", "", "{}"},
    };
    int id = 100;
    // Direct calls are handled in turn, so the events stand in the order of the cases and are read
    // without waiting.
    for (const auto& x : cases) c()->on_request(id++, "session/request_permission", x.params);
    auto perms = events_of(events(), "needs_permission");
    ASSERT_EQ(perms.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(perms[i]["request_id"], "perm-" + std::to_string(100 + i));
        EXPECT_EQ(perms[i]["tool"], cases[i].tool);
        EXPECT_EQ(perms[i]["detail"], cases[i].detail);
        EXPECT_EQ(perms[i]["input"].dump(), cases[i].input);
    }
    EXPECT_EQ(perms[0]["options"].dump(), R"([{"id":"allow-1","label":"Allow","kind":"allow_once"},)"
                                          R"({"id":"never","label":"Never","kind":"reject_always"}])");
    // Options given as null become an empty list, not an error.
    EXPECT_EQ(perms[2]["options"].dump(), "[]");
    // The raw document is the agent's whole params, unchanged even where the shown fields had to
    // fall back.
    EXPECT_EQ(events().back()["raw"], cases[3].params);
}

// The guard answers a denied kind itself, without a card. It picks a rejecting option if there is
// one, here "never"; where only an allowing option is offered, it answers cancelled and never
// picks that one.
TEST_F(Sessions, TheRoleGuardRejectsDeniedKindsAtOnce) {
    auto r = request();
    r.guard = agents::Guard{.role = "Reviewer", .kinds = {"execute"}, .names = {}, .not_applied = {}, .edits = false};
    open(Json::object(), r);
    const Json run = {{"kind", "execute"}, {"title", "Run tests"}};
    c()->on_request(1, "session/request_permission", permission_params(run, kOptions));
    c()->on_request(2, "session/request_permission",
                    permission_params(run, Json::array({{{"optionId", "ok"}, {"kind", "allow_once"}}})));
    c()->on_request(3, "session/request_permission", permission_params({{"kind", "read"}}, kOptions));
    // The second request comes after the first, so its answer is the one to wait for. The third
    // gets none, as it waits for the person.
    ASSERT_TRUE(wait_answer_to(2));
    EXPECT_EQ(testing::answer_of(received(), 1)["result"].dump(),
              R"({"outcome":{"outcome":"selected","optionId":"never"}})");
    EXPECT_EQ(testing::answer_of(received(), 2)["result"].dump(), R"({"outcome":{"outcome":"cancelled"}})");
    auto notices = events_of(events(), "notice");
    // At least two, because other notices may be in the log as well; only the last one is
    // compared.
    ASSERT_GE(notices.size(), 2u);
    EXPECT_EQ(notices.back()["message"], "Rejected \u201cRun tests\u201d: the Reviewer role does not use execute tools.");
    auto perms = events_of(events(), "needs_permission");
    ASSERT_EQ(perms.size(), 1u);  // only the read goes to the person
    EXPECT_EQ(perms[0]["request_id"], "perm-3");

    // The Orchestrator's rules, which its start brings, come before the guard.
    stop(ws);
    // Allows whatever is asked. The request below is of the denied kind "execute", so an answer of
    // "allow-1" shows that the guard was not asked first.
    r.rules.auto_allow = [](const std::string&, const Json&) { return std::optional<std::string>("allow-1"); };
    open(Json::object(), r);
    // A new id, since what the first agent received is still read along and holds the answers 1
    // and 2.
    c()->on_request(4, "session/request_permission", permission_params(run, kOptions));
    ASSERT_TRUE(wait_answer_to(4));
    EXPECT_EQ(testing::answer_of(received(), 4)["result"]["outcome"]["optionId"], "allow-1");
}

// The choices come from the schema's property: the strings of an enum (1 is skipped), the const
// values of a oneOf (an entry with only a title is skipped), or true and false for a boolean.
// Without a schema there are none.
TEST_F(Sessions, QuestionsAsThePersonSeesThem) {
    open();
    struct Case {
        Json params;
        std::string text, options;
    } cases[] = {
        {{{"message", "Pick"}, {"requestedSchema", {{"properties", {{"c", {{"enum", {"a", 1, "b"}}}}}}}}}, "Pick",
         R"(["a","b"])"},
        {{{"requestedSchema", {{"properties", {{"c", {{"oneOf", Json::array({{{"const", "x"}}, {{"title", "y"}}})}}}}}}}},
         "The agent asks", R"(["x"])"},
        {{{"message", ""}, {"requestedSchema", {{"properties", {{"b", {{"type", "boolean"}}}}}}}}, "", R"(["true","false"])"},
        {{{"message", 5}}, "The agent asks", "[]"},
    };
    int id = 1;
    // String ids go into the key without quotes: "q1" becomes "ask-q1".
    for (const auto& x : cases) c()->on_request(Json("q" + std::to_string(id++)), "elicitation/create", x.params);
    auto questions = events_of(events(), "question");
    ASSERT_EQ(questions.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(questions[i]["request_id"], "ask-q" + std::to_string(i + 1));
        EXPECT_EQ(questions[i]["text"], cases[i].text);
        EXPECT_EQ(questions[i]["options"].dump(), cases[i].options);
    }
}

// The mode changes here only after the agent has agreed. The script accepts the first switch and
// refuses the second, so both ways are seen in one session.
TEST_F(Sessions, ThePersonSetsTheMode) {
    Json modes = {{"currentModeId", "default"}, {"availableModes", Json::array({{{"id", "default"}}, {{"id", "plan"}}})}};
    open({{"session/new", Json::array({{{"reply", {{"sessionId", "sess-1"}, {"modes", modes}}}}})},
          {"session/set_mode", {{"calls", Json::array({Json::array({{{"reply", nullptr}}}),
                                                      Json::array({{{"error", {{"message", "no such mode"}}}}})})}}}});
    ASSERT_TRUE(set_mode(ws, "plan"));
    EXPECT_EQ(sent("session/set_mode")[0]["params"].dump(), R"({"sessionId":"sess-1","modeId":"plan"})");
    // Two things follow a switch: the event for the front end, and the connection's own record of
    // the current mode, which is read next.
    EXPECT_EQ(events_of(events(), "mode").back()["id"], "plan");
    EXPECT_EQ((**c()->modes.lock())["currentModeId"], "plan");

    const std::size_t before = events().size();
    auto refused = set_mode(ws, "yolo");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "no such mode");
    // A refusal leaves no trace: no event is logged, and the recorded mode is still "plan" from
    // before.
    EXPECT_EQ(events().size(), before);
    EXPECT_EQ((**c()->modes.lock())["currentModeId"], "plan");
}

// The guard's choice of a restrictive mode among the agent's modes.
TEST_F(Sessions, AGuardThatRefusesEditsPicksTheMostRestrictiveMode) {
    struct Case {
        std::vector<std::string> modes;
        std::optional<std::string> target;
    } cases[] = {
        {{"default", "plan", "READ-ONLY"}, "READ-ONLY"},
        {{"default", "ask", "plan"}, "plan"},
        {{"ask", "read_only", "readonly"}, "readonly"},
        {{"default", "Ask"}, "Ask"},
        {{"default", "yolo"}, std::nullopt},
        {{}, std::nullopt},
    };
    // Only edits are refused here. That is what makes the guard look for a mode; the role name
    // serves for the notice.
    const agents::Guard reviewer{.role = "Reviewer", .kinds = {}, .names = {}, .not_applied = {}, .edits = true};
    int n = 0;
    // The choice goes by preference and not by the agent's order: a read-only mode, then plan,
    // then ask. Case is ignored when comparing, but the agent's own spelling is sent back, as in
    // "READ-ONLY" and "Ask".
    for (const auto& c : cases) {
        Json available = Json::array();
        for (const auto& m : c.modes) available.push_back({{"id", m}});
        Json modes = {{"currentModeId", "default"}, {"availableModes", available}};
        // With no modes the key is left out altogether, so the guard also meets an agent that does
        // not list any.
        if (c.modes.empty()) modes.erase("availableModes");
        auto r = request("ws-guard-" + std::to_string(n++));
        scenario({{"on", {{"session/new", Json::array({{{"reply", {{"sessionId", "s"}, {"modes", modes}}}}})}}}});
        ASSERT_TRUE(start(r));
        // Messages of the earlier sessions are still counted, so each case compares with the
        // number before it.
        const std::size_t sets = sent("session/set_mode").size();
        ASSERT_TRUE(set_guard(r.ws_session, reviewer));
        auto set = sent("session/set_mode");
        auto notice = events_of(events(), "notice").back()["message"];
        if (c.target) {
            ASSERT_EQ(set.size(), sets + 1);
            EXPECT_EQ(set.back()["params"]["modeId"], *c.target);
            EXPECT_EQ(notice, "Reviewer role: file edits are rejected, mode " + *c.target + ".");
        } else {
            // No mode fits, so none is set; the guard still holds and its notice simply names no
            // mode.
            EXPECT_EQ(set.size(), sets);
            EXPECT_EQ(notice, "Reviewer role: file edits are rejected.");
        }
    }
}

// The mode in use before the guard is noted at the switch and restored once a guard no longer
// refuses edits. Here that is default to plan, then back to default.
TEST_F(Sessions, TheGuardRemembersTheModeItLeftAndGivesItBack) {
    Json modes = {{"currentModeId", "default"},
                  {"availableModes", Json::array({{{"id", "default"}}, {{"id", "plan"}}})}};
    open({{"session/new", Json::array({{{"reply", {{"sessionId", "sess-1"}, {"modes", modes}}}}})}});
    const agents::Guard strict{.role = "Reviewer", .kinds = {}, .names = {}, .not_applied = {}, .edits = true};
    const agents::Guard loose{.role = "Developer", .kinds = {}, .names = {}, .not_applied = {}, .edits = false};
    const agents::Guard none{};

    ASSERT_TRUE(set_guard(ws, strict));
    EXPECT_EQ(**c()->mode_before_guard.lock(), "default");
    ASSERT_TRUE(set_guard(ws, strict));  // already there: no switch, the memory stays
    // Had the second call noted the current mode, "plan" would stand here and the way back to
    // "default" would be lost.
    EXPECT_EQ(**c()->mode_before_guard.lock(), "default");
    ASSERT_TRUE(set_guard(ws, loose));
    // Cleared once it was given back, so a later guard notes the mode of its own time.
    EXPECT_EQ(**c()->mode_before_guard.lock(), std::nullopt);
    const std::size_t notices = events_of(events(), "notice").size();
    ASSERT_TRUE(set_guard(ws, none));  // no role: nothing to tell
    EXPECT_EQ(events_of(events(), "notice").size(), notices);

    std::vector<std::string> switched;
    for (const auto& m : sent("session/set_mode")) switched.push_back(m["params"]["modeId"]);
    // Four guards were set but only two switches sent: the repeated strict guard and the empty one
    // had nothing to change.
    EXPECT_EQ(switched, (std::vector<std::string>{"plan", "default"}));
    auto told = events_of(events(), "notice");
    EXPECT_EQ(told[0]["message"], "Reviewer role: file edits are rejected, mode plan.");
    // The repeated guard is announced again and names the mode, although no switch was needed.
    EXPECT_EQ(told[1]["message"], "Reviewer role: file edits are rejected, mode plan.");
    EXPECT_EQ(told[2]["message"], "Developer role: no tool rules.");
    EXPECT_EQ(c()->g(), none);
}

// The guard is set even if the agent refuses the mode. The notice must then not claim a mode, and
// none may be noted as left, or a later guard would go back from a switch that never took place.
TEST_F(Sessions, AFailedSwitchNamesNoMode) {
    Json modes = {{"currentModeId", "default"}, {"availableModes", Json::array({{{"id", "plan"}}})}};
    open({{"session/new", Json::array({{{"reply", {{"sessionId", "sess-1"}, {"modes", modes}}}}})},
          {"session/set_mode", Json::array({{{"error", {{"message", "busy"}}}}})}});
    ASSERT_TRUE(set_guard(ws, agents::Guard{.role = "Reviewer", .kinds = {}, .names = {}, .not_applied = {}, .edits = true}));
    EXPECT_EQ(events_of(events(), "notice").back()["message"], "Reviewer role: file edits are rejected.");
    EXPECT_EQ(**c()->mode_before_guard.lock(), std::nullopt);
}

// A start may bring the first prompt with it. It is trimmed before it is sent, and one of only
// white space starts no turn.
TEST_F(Sessions, TheFirstPromptOfTheStart) {
    auto r = request();
    r.prompt = "  hello  ";
    open({{"session/prompt", Json::array({{{"reply", {{"stopReason", "end_turn"}}}}})}}, r);
    ASSERT_TRUE(log.wait_type("turn_end"));
    EXPECT_EQ(sent("session/prompt")[0]["params"]["prompt"][0]["text"], "hello");

    auto blank = request("ws-blank-0001");
    blank.prompt = " \n ";
    ASSERT_TRUE(start(blank));
    // There is no event to wait for when nothing should happen, so a prompt sent by mistake gets a
    // short time to arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Still the one from the first session; both sessions are counted here.
    EXPECT_EQ(sent("session/prompt").size(), 1u);
}

// The agent is already running when the missing file is noticed. The start then fails as a whole,
// so it must also unregister the session and end the program, or an agent would run on that nobody
// can reach.
TEST_F(Sessions, AFirstPromptThatIsRefusedStopsTheAgent) {
    auto r = request();
    r.prompt = "look";
    r.files = {(root() / "missing.png").string()};
    // Set and started by hand, since open would fail the test on a refused start.
    scenario({{"on", Json::object()}});
    auto started = start(r);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, "missing.png: the file is not there (moved or deleted?).");
    EXPECT_FALSE(conn(ws));
    ASSERT_TRUE(log.wait_type("exit"));  // the agent program was ended
}

}  // namespace
}  // namespace corvex::acp
