// One connection driven message by message. Its "Claude Code" is `cat`, so
// every line the connection writes comes back to the test byte for byte.
#include <poll.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "claude/stream.hpp"
#include "support/fixtures.hpp"

namespace corvex::claude_stream {
namespace {

namespace ev = agents::ev;
using namespace std::chrono_literals;
using Events = std::vector<agents::AgentEvent>;

// The connection holds only the writing end of the pipes and the test keeps the reading end, so
// nothing that cat echoes gets back to the connection. Messages from Claude Code are handed in
// with line(), what the connection writes is read with written(), and what it reports is collected
// by the sink.
class ConnTest : public test::TempHomeTest {
protected:
    // The order matters: the table of connections gives up its reference first, then the sender
    // threads get time to drop theirs, and only then does the fixture let go. Erasing "s1" does
    // nothing for a test that never registered it.
    void TearDown() override {
        if (conn) {
            auto held = conns::C().lock();
            if (held) (*held)->erase("s1");
        }
        // Sender threads hold the connection, whose sink holds this fixture.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // The deadline keeps a stuck sender from hanging the whole test run.
        while (conn && conn.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        conn.reset();
        test::TempHomeTest::TearDown();
    }

    // Can be called more than once in a test; each call replaces both the connection and the echo
    // pipe. A failed ASSERT in here returns from make() only, not from the test that called it.
    void make(std::optional<std::string> claude_session = std::nullopt, Timing timing = {}) {
        process::Command cat("cat");
        cat.in = process::Stdio::pipe();
        cat.out = process::Stdio::pipe();
        auto child = process::Child::start(std::move(cat));
        ASSERT_TRUE(child) << child.error().message;
        // Both descriptors must be taken out before the child is moved into the connection below.
        echo = std::move(child->stdout_fd());
        UniqueFd in = std::move(child->stdin_fd());
        conn = Conn::make(Conn::Parts{.session = "s1",
                                      .agent = "claude",
                                      .sink = [this](const agents::AgentEnvelope& e) {
                                          // Events may come from a sender thread while the test
                                          // thread reads them, so events() and clear_events() take
                                          // the same mutex.
                                          std::lock_guard lock(mutex);
                                          envelopes.push_back(e);
                                      },
                                      .stdin_pipe = std::move(in),
                                      .child = std::move(*child),
                                      .claude_session = std::move(claude_session),
                                      .mode = "",
                                      .timing = timing});
    }

    // respond() finds its connection by session id in this table, and make() does not enter it
    // there. Tests that answer asks must call this first.
    void register_conn() {
        auto held = conns::C().lock();
        ASSERT_TRUE(held);
        (**held)["s1"] = conn;
    }

    // Runs on the test's own thread, so the events of a message can be compared as soon as this
    // returns. Writes may come later from another thread and have to be awaited with written().
    void line(const std::string& text) { Conn::on_line(conn, Json::parse(text)); }

    // The next line the connection wrote, or "" after `limit`.
    std::string written(std::chrono::milliseconds limit = 30s) {
        // Fixed once, so that a line arriving in pieces does not stretch the limit.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Looked at before the clock, so a line already received is returned even when the
            // time is up. One read may bring several lines: of "a\nb\n" this call returns "a" and
            // leaves "b\n" for the next.
            if (auto lf = pending_bytes.find('\n'); lf != std::string::npos) {
                std::string l = pending_bytes.substr(0, lf);
                pending_bytes.erase(0, lf + 1);
                return l;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                     std::chrono::steady_clock::now());
            if (left <= 0ms) return {};
            pollfd p{echo.get(), POLLIN, 0};
            // A timeout or an interrupted poll goes round again, and the clock decides whether to
            // give up.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            ssize_t n = ::read(echo.get(), buf, sizeof buf);
            // The end of cat's output also gives "", so an empty result means either that nothing
            // came in time or that the pipe is closed.
            if (n <= 0) return {};
            pending_bytes.append(buf, static_cast<std::size_t>(n));
        }
    }

    // Copies the bare events under the lock; a test that needs the driver, the session id or the
    // raw request looks at the envelopes instead.
    Events events() {
        std::lock_guard lock(mutex);
        Events out;
        for (const auto& e : envelopes) out.push_back(e.event);
        return out;
    }
    void clear_events() {
        std::lock_guard lock(mutex);
        envelopes.clear();
    }

    ConnRef conn;
    UniqueFd echo;
    // What was read past the last returned line; it has to survive between calls to written().
    std::string pending_bytes;
    std::mutex mutex;
    std::vector<agents::AgentEnvelope> envelopes;
};

// Carries no stop reason, which the connection reports as "end_turn".
constexpr const char* kDone = R"({"type":"result","subtype":"success","is_error":false})";
const ev::Notice kQueued{"queued", "Sent once Claude finishes the current turn."};

// content_json goes in as it stands, so a plain text must come with its own quotes and escapes.
// The tests compare whole lines, which makes the order of the keys part of the check.
std::string user_line(const std::string& content_json, const std::string& session = "") {
    return R"({"type":"user","message":{"role":"user","content":)" + content_json +
           R"(},"parent_tool_use_id":null,"session_id":")" + session + R"("})";
}

TEST_F(ConnTest, AMessageWhileIdleStartsATurn) {
    make();
    ASSERT_TRUE(conn->user_message("hi \"there\"", {}));
    EXPECT_EQ(written(), user_line(R"("hi \"there\"")"));
    EXPECT_EQ(events(), (Events{ev::TurnStart{"hi \"there\""}}));
    EXPECT_TRUE(conn->busy.load());
    EXPECT_EQ(envelopes.front().driver, "claude-stream");
    EXPECT_EQ(envelopes.front().agent, "claude");

    // The session id Claude Code reports goes into later messages and envelopes.
    line(R"({"type":"system","subtype":"init","session_id":"abc","permissionMode":"default"})");
    // Ends the first turn; without it "next" would wait in the queue and never be written here.
    line(kDone);
    ASSERT_TRUE(conn->user_message("next", {}));
    EXPECT_EQ(written(), user_line(R"("next")", "abc"));
    EXPECT_EQ(envelopes.back().agent_session_id, "abc");
    // make() started the connection with an empty mode, so this value can only come from the init
    // message.
    EXPECT_EQ(conn->current_mode(), "default");
}

TEST_F(ConnTest, AttachedFilesBecomeContentBlocks) {
    make();
    const auto png = root() / "shot.png";
    // The space in the directory name would show up as %20 if the path were sent percent-encoded.
    const auto txt = root() / "notes dir" / "a.txt";
    // The four bytes 89 50 4E 47 become "iVBORw==" in base64, which the image block below must
    // hold.
    test::write_file(png, "\x89PNG");
    test::write_file(txt, "hello");
    ASSERT_TRUE(conn->user_message("see", {png.string(), txt.string()}));
    // The image goes inline, while the text file is only named: its content "hello" is not sent.
    // The typed text comes first and the list of paths last.
    const Json content = Json::array(
        {{{"type", "text"}, {"text", "see"}},
         {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "iVBORw=="}}}},
         // The path itself, not its percent-encoded address.
         {{"type", "text"}, {"text", "Attached files:\n" + txt.string()}}});
    EXPECT_EQ(written(), user_line(content.dump()));

    // The first turn is still open, so this message would have to wait. The error comes back at
    // once all the same, which tells the person about the file while they can still mend the
    // message.
    auto missing = conn->user_message("see", {(root() / "gone.txt").string()});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "gone.txt: the file is not there (moved or deleted?).");
    // Proving silence means waiting it out, so these checks use a short limit in place of the
    // default of 30 seconds.
    EXPECT_EQ(written(200ms), "");
}

TEST_F(ConnTest, MessagesDuringATurnWaitAndGoOneTurnAtATime) {
    make();
    ASSERT_TRUE(conn->user_message("one", {}));
    EXPECT_EQ(written(), user_line(R"("one")"));
    for (const char* text : {"two", "three", "four"}) ASSERT_TRUE(conn->user_message(text, {}));
    EXPECT_EQ(events(), (Events{ev::TurnStart{"one"}, kQueued, kQueued, kQueued}));
    EXPECT_EQ(written(200ms), "");

    // Each result must release exactly one message. The second read shows that nothing follows it,
    // and busy stays set because the next turn has begun already.
    for (const char* next : {"two", "three", "four"}) {
        line(kDone);
        EXPECT_EQ(written(), user_line(std::string("\"") + next + "\""));
        EXPECT_EQ(written(100ms), "");
        EXPECT_TRUE(conn->busy.load());
    }
    line(kDone);
    EXPECT_EQ(written(200ms), "");
    EXPECT_FALSE(conn->busy.load());
}

TEST_F(ConnTest, AStoppedTurnKeepsTheQueueUntilTheNextMessage) {
    make();
    ASSERT_TRUE(conn->user_message("one", {}));
    ASSERT_TRUE(conn->user_message("two", {}));
    ASSERT_TRUE(conn->user_message("three", {}));
    EXPECT_EQ(written(), user_line(R"("one")"));
    conn->stopped.store(true);  // as a cancel during the turn does
    // After a stop, the end of the turn sends nothing from the queue but still clears both flags.
    // If stopped stayed set, it would wrongly hold back the queue after the next turn as well.
    line(kDone);
    EXPECT_EQ(written(300ms), "");
    EXPECT_FALSE(conn->busy.load());
    EXPECT_FALSE(conn->stopped.load());

    // The oldest waiting message goes first; the new one joins the queue.
    ASSERT_TRUE(conn->user_message("four", {}));
    EXPECT_EQ(written(), user_line(R"("two")"));
    line(kDone);
    EXPECT_EQ(written(), user_line(R"("three")"));
    line(kDone);
    EXPECT_EQ(written(), user_line(R"("four")"));
}

TEST_F(ConnTest, WritesFailOnceEndedOrWhenClaudeStopsReading) {
    make();
    ASSERT_TRUE(conn->user_message("one", {}));
    ASSERT_TRUE(conn->user_message("two", {}));
    ASSERT_TRUE(conn->user_message("three", {}));
    // Sets up by hand a connection that has ended with "two" and "three" still waiting and no turn
    // open, so that the next message tries to write at once.
    conn->ended.store(true);
    conn->busy.store(false);
    clear_events();
    auto sent = conn->user_message("four", {});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, "Claude has ended.");
    // The oldest waiting message is the one tried, not "four". TurnStart is told before the write,
    // so it appears although the write fails.
    EXPECT_EQ(events(), (Events{ev::TurnStart{"two"},
                                ev::Notice{"error", "2 waiting message(s) were not sent: Claude has ended."}}));
    // A turn whose message could not be written must not leave the connection busy, or later
    // messages would queue for a result that never comes.
    EXPECT_FALSE(conn->busy.load());

    // A fresh connection, whose ended flag is not set, so the write is really attempted and the
    // error is that of the pipe.
    make();
    {
        auto child = conn->child.lock();
        ASSERT_TRUE(child);
        (*child)->signal_group(SIGKILL);
        // Until cat is gone the pipe still has a reader and the write could succeed, so its end is
        // awaited first.
        ASSERT_TRUE((*child)->wait());
    }
    auto broken = conn->send(Json::object());
    ASSERT_FALSE(broken);
    // The error can be returned only as long as SIGPIPE does not end the process; 32 is EPIPE on
    // Linux.
    EXPECT_EQ(broken.error().message, "Claude stopped reading: Broken pipe (os error 32)");
}

TEST_F(ConnTest, TheTailKeepsTheNewestFortyLinesCutShort) {
    make();
    for (int i = 1; i <= 100; ++i) conn->tail("line " + std::to_string(i));
    auto held = conn->tail_lines.lock();
    ASSERT_TRUE(held);
    ASSERT_EQ((*held)->size(), 40u);
    EXPECT_EQ((*held)->front(), "line 61");
    EXPECT_EQ((*held)->back(), "line 100");
    // Gives the lock back before tail() adds to the same list.
    held.reset();
    conn->tail(std::string(5000, 'e'));
    // 4003 bytes are the 4000 kept letters and the three bytes of "…" in UTF-8. Nothing may follow
    // the cut line, not even a line feed.
    EXPECT_EQ(conn->tail_text().substr(conn->tail_text().size() - 4003), std::string(4000, 'e') + "…");
}

TEST_F(ConnTest, TurnEndsByResult) {
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        Events expected;
    };
    // Whatever went wrong, a TurnEnd comes last, and its reason repeats the kind of failure:
    // "error", "limit" or "access". In the errors list the number 7 is passed over and the strings
    // are joined with a line feed. "erro" shows that a subtype must begin with the full word
    // "error" to count. After a rejected rate limit even the unrelated text "boom" is not told,
    // and the turn ends as "limit".
    const Case cases[] = {
        {"success without a stop reason", {kDone}, {ev::TurnEnd{std::nullopt, "end_turn"}}},
        {"success with one", {R"({"type":"result","subtype":"success","stop_reason":"max_tokens"})"},
         {ev::TurnEnd{std::nullopt, "max_tokens"}}},
        {"an error from its errors list",
         {R"({"type":"result","subtype":"error_during_execution","errors":["first",7,"second"]})"},
         {ev::Error{"first\nsecond"}, ev::TurnEnd{std::nullopt, "error"}}},
        {"a short subtype is no error", {R"({"type":"result","subtype":"erro"})"},
         {ev::TurnEnd{std::nullopt, "end_turn"}}},
        {"is_error with the text of a limit", {R"({"type":"result","is_error":true,"result":"usage limit reached"})"},
         {ev::Limit{"anthropic", "usage limit reached"}, ev::TurnEnd{std::nullopt, "limit"}}},
        {"is_error of a sign-in", {R"({"type":"result","is_error":true,"result":"Not logged in"})"},
         {ev::Access{"anthropic", "signed_out", "Not logged in"}, ev::TurnEnd{std::nullopt, "access"}}},
        {"a limit told during the turn is not told twice",
         {R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected"}})",
          R"({"type":"result","is_error":true,"result":"boom"})"},
         {ev::Limit{"anthropic", "Claude's usage limit is reached."}, ev::TurnEnd{std::nullopt, "limit"}}},
        // Claude Code says a model service's refusal as an error message and
        // again as its failed result: said once.
        {"a refusal told during the turn is not told twice",
         {R"({"type":"assistant","error":"invalid_request","message":{"content":[{"type":"text","text":"API Error: 400 The stand-in refused this request."}]}})",
          R"({"type":"result","is_error":true,"result":"API Error: 400 The stand-in refused this request."})"},
         {ev::Error{"API Error: 400 The stand-in refused this request."}, ev::TurnEnd{std::nullopt, "error"}}},
        {"a refusal as the service's own body, in words",
         {R"({"type":"result","is_error":true,"result":"API Error: 400 {\"type\":\"error\",\"error\":{\"type\":\"invalid_request_error\",\"message\":\"Refused\"}}"})"},
         {ev::Error{"The model service refused the request: Refused."}, ev::TurnEnd{std::nullopt, "error"}}},
    };
    for (const auto& c : cases) {
        // A new connection for each case, because a limit or refusal told in one would silence the
        // same in the next.
        make();
        for (const auto& l : c.lines) line(l);
        EXPECT_EQ(events(), c.expected) << c.what;
        clear_events();
    }
}

// What Claude Code 2.1.328 sends when the person interrupted a turn in a
// tool: a cancelled turn, without its diagnostic as an error; any other error
// after a cancel, or this one without a cancel, is still an error.
TEST_F(ConnTest, ATurnThePersonInterruptedEndsCancelled) {
    // Two literals that form one JSON line. The subtype, is_error and the errors list all speak
    // for an error, so without the cancel it is reported as one.
    const std::string interrupted =
        R"({"type":"result","subtype":"error_during_execution","is_error":true,"stop_reason":"tool_use",)"
        R"("errors":["[ede_diagnostic] result_type=user last_content_type=n/a stop_reason=tool_use"]})";
    struct Case {
        const char* what;
        bool stopped;
        std::string result;
        Events expected;
    };
    // The last case shows that the stop flag alone does not turn a failure into a cancelled turn:
    // "boom" still reaches the person.
    const Case cases[] = {
        {"interrupted by the person", true, interrupted, {ev::TurnEnd{std::nullopt, "cancelled"}}},
        {"the same without a cancel", false, interrupted,
         {ev::Error{"[ede_diagnostic] result_type=user last_content_type=n/a stop_reason=tool_use"},
          ev::TurnEnd{std::nullopt, "error"}}},
        {"another error after a cancel", true, R"({"type":"result","is_error":true,"result":"boom"})",
         {ev::Error{"boom"}, ev::TurnEnd{std::nullopt, "error"}}},
    };
    for (const auto& c : cases) {
        make();
        conn->stopped.store(c.stopped);
        line(c.result);
        EXPECT_EQ(events(), c.expected) << c.what;
        // The flag is used up by the result in whichever way the turn ended, so it cannot colour
        // the next one.
        EXPECT_FALSE(conn->stopped.load()) << c.what;
        clear_events();
    }
}

TEST_F(ConnTest, ControlRequestsAndTheirAnswers) {
    // The short answer time keeps the unanswered request below from slowing the test. It holds for
    // the first two requests as well, so their answers must be handed in within 300 ms.
    make(std::nullopt, Timing{.answer_time = 300ms, .exit_grace = 2s});
    // control() blocks until its answer arrives, so it runs on another thread while this one plays
    // Claude Code.
    auto first = std::async(std::launch::async, [&] { return conn->control({{"subtype", "initialize"}}); });
    // The ids count up within the connection: cv1 here, cv2 for the refusal and cv3 for the
    // request nobody answers.
    EXPECT_EQ(written(), R"({"type":"control_request","request_id":"cv1","request":{"subtype":"initialize"}})");
    line(R"({"type":"control_response","response":{"subtype":"success","request_id":"cv1","response":{"ok":1}}})");
    auto answer = first.get();
    ASSERT_TRUE(answer) << answer.error().message;
    // Only the inner "response" object reaches the caller, without its wrapping.
    EXPECT_EQ(*answer, (Json{{"ok", 1}}));

    auto refused = std::async(std::launch::async, [&] { return conn->control({{"subtype", "interrupt"}}); });
    EXPECT_EQ(written(), R"({"type":"control_request","request_id":"cv2","request":{"subtype":"interrupt"}})");
    line(R"({"type":"control_response","response":{"subtype":"error","request_id":"cv2","error":"No turn"}})");
    EXPECT_EQ(refused.get().error().message, "No turn");

    // No answer in time; the late answer finds nobody waiting.
    auto late = conn->control({{"subtype", "interrupt"}});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, "Claude did not answer in time.");
    line(R"({"type":"control_response","response":{"subtype":"success","request_id":"cv3"}})");
    // Neither the timeout nor the late answer may leave an entry behind, or the table would grow
    // with each unanswered request.
    EXPECT_TRUE((*conn->pending.lock())->empty());
}

TEST_F(ConnTest, AnswersToAsksAndWhatEndsThem) {
    make();
    register_conn();
    line(R"({"type":"control_request","request_id":"a1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"}}})");
    line(R"({"type":"control_request","request_id":"a2","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"pwd"}}})");
    // Three asks are open at once, one for each way an ask can go: answered, withdrawn, or dropped
    // with the turn.
    line(R"({"type":"control_request","request_id":"a3","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{}}})");
    ASSERT_EQ(envelopes.size(), 3u);
    EXPECT_EQ(envelopes[0].raw->at("request_id"), "a1");  // the whole request goes along

    ASSERT_TRUE(respond("s1", "a1", "allow", {}));
    EXPECT_EQ(written(),
              R"({"type":"control_response","response":{"subtype":"success","request_id":"a1","response":{"behavior":"allow","updatedInput":{"command":"ls"}}}})");
    // An answer uses up its ask, so a second click cannot send a second response.
    EXPECT_EQ(respond("s1", "a1", "allow", {}).error().message, "Claude no longer waits for this answer.");

    // Withdrawn by Claude Code: nothing is written for it.
    line(R"({"type":"control_cancel_request","request_id":"a2"})");
    EXPECT_EQ(respond("s1", "a2", "deny", {}).error().message, "Claude no longer waits for this answer.");
    // The end of the turn forgets the rest.
    line(kDone);
    EXPECT_EQ(respond("s1", "a3", "deny", {}).error().message, "Claude no longer waits for this answer.");
    // None of the refused answers may have reached Claude Code.
    EXPECT_EQ(written(200ms), "");
    EXPECT_EQ(respond("nobody", "a3", "deny", {}).error().message, "This Claude session is not running.");
}

// The listener to the person's answers hears each one, with what it was
// about, before the write; an answer that never reached Claude Code is taken
// back, so no approval outlives it.
TEST_F(ConnTest, AFailedAnswerKeepsTheAskWhileClaudeLives) {
    make();
    register_conn();
    std::vector<std::string> heard;
    // The listener returns a function that undoes what it noted; respond() calls it when the write
    // fails. The return type is spelled out so that the inner lambda becomes a std::function.
    const AnswerSeen seen = [&](const Relayed& r) -> std::function<void()> {
        heard.push_back(r.session + " " + r.tool + " " + r.input.dump() + " " + r.option);
        return [&heard] { heard.push_back("taken back"); };
    };
    line(R"({"type":"control_request","request_id":"a1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{}}})");
    {
        auto child = conn->child.lock();
        (*child)->signal_group(SIGKILL);
        // The process must be gone before the answer is tried, or the write could still succeed.
        ASSERT_TRUE((*child)->wait());
    }
    auto failed = respond("s1", "a1", "allow", seen);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Claude stopped reading: Broken pipe (os error 32)");
    // The ask stays open after a failed write, so the person can answer it again.
    EXPECT_EQ((*conn->asks.lock())->count("a1"), 1u);
    EXPECT_EQ(heard, (std::vector<std::string>{"s1 Bash {} allow", "taken back"}));

    // Once the connection has ended nobody can take the answer any more, so this time the ask is
    // dropped with the error.
    conn->ended.store(true);
    EXPECT_EQ(respond("s1", "a1", "allow", seen).error().message, "Claude has ended.");
    EXPECT_EQ((*conn->asks.lock())->count("a1"), 0u);
}

TEST_F(ConnTest, RequestsThatAreNotPromptsAreRefusedOffTheReader) {
    make();
    line(R"({"type":"control_request","request_id":"h1","request":{"subtype":"hook_callback"}})");
    EXPECT_EQ(written(),
              R"({"type":"control_response","response":{"subtype":"error","request_id":"h1","error":"Not supported by Corvex"}})");
    // This prompt has no input, yet its answer must carry an empty object. The companion tool is
    // allowed without asking, so the person sees no event for it.
    line(R"({"type":"control_request","request_id":"c1","request":{"subtype":"can_use_tool","tool_name":"mcp__cor-vex__ctx_read"}})");
    EXPECT_EQ(written(),
              R"({"type":"control_response","response":{"subtype":"success","request_id":"c1","response":{"behavior":"allow","updatedInput":{}}}})");
    EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace corvex::claude_stream
