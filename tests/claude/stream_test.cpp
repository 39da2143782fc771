// Headless sessions end to end: the shared fake `claude` started through the
// login-shell wrapper (or directly where the wrapper would hide what is
// checked), read and written exactly as Claude Code would be.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/control.hpp"
#include "agents/orchestrator_link.hpp"
#include "agents/drivers.hpp"
#include "agents/neighbours.hpp"
#include "claude/lines.hpp"
#include "claude/stream.hpp"
#include "command/call.hpp"
#include "platform/platform.hpp"
#include "pty/pty.hpp"
#include "support/event_host.hpp"
#include "support/fake_claude.hpp"
#include "support/fixtures.hpp"
#include "terminals/terminals.hpp"

namespace corvex::claude_stream {
namespace {

using namespace std::chrono_literals;

// Plays a scripted fake Claude against the headless session code and checks both directions: the
// JSON lines written to its input and the agent events that reach the host. A test hands spawn a
// list of steps for the fake, starts the session with begin, then waits on recorded events or
// inputs before it compares them. The fake's input 0 is the initialize request, so prompts and
// later requests count from index 1. Sessions are found again by their id, not through an object
// the test holds. TearDown stops the ids that begin noted and waits until the sinks have let go of
// the shared host.
constexpr const char* kSid = "11111111-2222-3333-4444-555555555555";
// Time limits no loaded machine reaches; a test of a limit itself sets its own.
const Timing kPatient{.answer_time = 30s, .exit_grace = 30s};

// Carries bytes that are not valid UTF-8 through the JSON scenario as text: the high half of a
// byte comes first, so 0xFF becomes "ff" and 0x0A becomes "0a".
std::string hex(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: as a signed char, 0xFF would be -1, and the shift would index
    // before the start of digits.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

// Signal 0 delivers nothing and just checks that the process can be signalled. A process that has
// exited but was not yet reaped still counts as alive, so a false result also means that somebody
// collected it.
bool alive(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

// The process is looked at before the clock, so one that is already gone passes even with a limit
// of zero. The wait can overrun the limit by about one 10 ms nap.
bool gone_within(std::uint32_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (alive(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Runs the condition on the calling thread, again and again, so it should be cheap and change
// nothing. It is checked once more after each nap before the deadline is, so a condition that came
// true during the last nap still counts.
template <class F>
bool eventually(F&& holds, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!holds()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Gives each test a fresh fake, host and terminal registry, with helpers to start sessions and to
// read back what one session emitted.
class StreamTest : public test::TempHomeTest {
protected:
    void SetUp() override {
        test::TempHomeTest::SetUp();
        fake = std::make_unique<test::FakeClaude>(root() / "fake");
    }
    void TearDown() override {
        // The list can name an id twice, or a session that failed to start or has long ended. That
        // is harmless, because stop does nothing when nothing runs under the id.
        for (const auto& id : m_ids) stop(id);
        // Every connection holds the host through its sink: once the host is
        // ours alone, no reader or sender thread is left to emit.
        EXPECT_TRUE(eventually([&] { return m_host.use_count() == 1; }, 10s));
        test::TempHomeTest::TearDown();
    }

    // The command line Claude Code gets from the session launcher.
    static std::string command_line() {
        // The command is a single string that a shell will split, so the program path is quoted to
        // survive spaces. The flags and the fixed id hold no character a shell would treat
        // specially.
        const auto q = platform::Syntax(platform::Syntax::Posix);
        return q.quote(test::FakeClaude::program().string()) +
               " -p --input-format stream-json --output-format stream-json --verbose"
               " --permission-prompt-tool stdio --session-id " +
               kSid;
    }

    // The scenario goes to the shared fake and not into the returned Spawn. Tests with two
    // sessions therefore start the first before they call spawn for the second.
    Spawn spawn(const std::string& session, const Json& scenario, bool wrapped = true) {
        fake->scenario({{"stream", scenario}});
        std::vector<std::string> argv;
        if (wrapped) {
            // The wrapper takes the whole command as text and returns the argument list that runs
            // it through the shell.
            argv = platform::headless_argv(platform::AgentLaunch{
                .syntax = platform::Syntax::Posix, .assign = {}, .moved = {}, .command = command_line(), .shell = "/bin/sh"});
        } else {
            // Names the fake itself, with no shell in the argument list. The session id is not
            // among these arguments; it still reaches start through claude_session below.
            argv = {test::FakeClaude::program().string(), "-p", "--input-format", "stream-json"};
        }
        return Spawn{.session = session,
                     .agent = "claude",
                     .argv = std::move(argv),
                     .cwd = home().string(),
                     .env = fake->env(),
                     .files = {},
                     .claude_session = kSid,
                     .prompt = std::nullopt};
    }

    // Starts a session whose events land in this fixture's host. Passing a Timing of its own lets
    // a test reach a limit on purpose.
    Result<agents::StartResult> begin(Spawn s, Timing timing = kPatient) {
        // Noted before the start, so that TearDown also stops a session whose start fails halfway.
        m_ids.push_back(s.session);
        // app_sink gets a bare pointer, so the lambda also captures the shared pointer. That copy
        // keeps the host alive for reader threads, and it raises the use count by which TearDown
        // and the restart test tell whether a connection still exists.
        Sink to_host = [keep = m_host, sink = app_sink(m_host.get())](const agents::AgentEnvelope& e) { sink(e); };
        return start(std::move(s), std::move(to_host), timing);
    }

    // The events of the session's "agent-event" envelopes, in order.
    std::vector<Json> events(const std::string& session = "s1") const {
        std::vector<Json> out;
        // The name is tested first, because other events such as "pty-exit" have a payload of
        // another shape. The default for ws_session makes an envelope without one count as foreign
        // instead of throwing.
        for (const auto& e : host.events())
            if (e.name == "agent-event" && e.payload.value("ws_session", "") == session)
                out.push_back(e.payload.at("event"));
        return out;
    }
    // Reduces the events to their type names, so a test can state a whole sequence, including what
    // must not occur in it, in one comparison.
    std::vector<std::string> types(const std::string& session = "s1") const {
        std::vector<std::string> out;
        for (const auto& e : events(session)) out.push_back(e.at("type").get<std::string>());
        return out;
    }
    bool wait_type(const std::string& type, std::size_t count = 1, const std::string& session = "s1",
                   std::chrono::milliseconds limit = 30s) const {
        // Counts from the beginning of the recording, not from the moment of the call: an event
        // that came earlier satisfies the wait too. To wait for a later one of the same type, pass
        // the total, as in wait_type("turn_end", 4) for the fourth turn.
        return host.wait_until(
            [&](const std::vector<test::Event>& all) {
                std::size_t n = 0;
                for (const auto& e : all)
                    if (e.name == "agent-event" && e.payload.value("ws_session", "") == session &&
                        e.payload.at("event").value("type", "") == type)
                        ++n;
                return n >= count;
            },
            limit);
    }
    // Builds a call from a name and a payload alone; the two null arguments are enough for
    // write_pty and kill_pty as used here.
    static command::Call call(const char* name, Json payload) {
        return command::Call(name, command::Payload(std::move(payload)), nullptr, nullptr);
    }

    // Shared rather than plain, because sinks running on other threads hold it as well.
    std::shared_ptr<test::EventHost> m_host = std::make_shared<test::EventHost>();
    // Members are initialised in the order they are declared, so this reference has to stay below
    // m_host.
    test::EventHost& host = *m_host;
    std::vector<std::string> m_ids;
    std::unique_ptr<test::FakeClaude> fake;
    // No test opens a terminal in it. The terminal commands are given this registry, and must find
    // the headless session although it is not in there.
    pty::PtyManager terminals_registry;
};

// Checks which variables of the parent the child inherits, which ones the Spawn overrides, and
// that the handshake is the first thing written.
TEST_F(StreamTest, TheChildGetsItsEnvironmentAndTheHandshakeComesFirst) {
    // Set in the test process itself, so the child would inherit all six if nothing filtered them.
    // Four must be missing in the child, while the config and data directories must come through
    // unchanged.
    test::ScopedEnv a("CLAUDECODE", "1"), b("CLAUDE_CODE_ENTRYPOINT", "cli"), c("CLAUDE_CONFIG_DIR", "/cfg"),
        d("COR_VEX_SESSION_ID", "x"), e("COR_VEX_WRAPPED", "1"), f("COR_VEX_DATA_DIR", "/data");
    Spawn s = spawn("s1", Json::object(), /*wrapped=*/false);
    // Entries of the Spawn win over what start would set: the child must see exactly this PATH,
    // and the session variable below holds "overridden" instead of "s1".
    s.env.emplace_back("PATH", "/from/pair:/usr/bin:/bin");
    s.env.emplace_back("CORVEX_WS_SESSION", "overridden");
    auto started = begin(std::move(s));
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(started->agent_session_id, kSid);
    ASSERT_TRUE(started->pid);

    auto env = fake->first("env");
    ASSERT_TRUE(env);
    for (const char* absent : {"CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT", "COR_VEX_SESSION_ID", "COR_VEX_WRAPPED"})
        EXPECT_FALSE(env->contains(absent)) << absent;
    EXPECT_EQ(env->value("CLAUDE_CONFIG_DIR", ""), "/cfg");
    EXPECT_EQ(env->value("COR_VEX_DATA_DIR", ""), "/data");
    EXPECT_EQ(env->value("PATH", ""), "/from/pair:/usr/bin:/bin");
    EXPECT_EQ(env->value("CORVEX_WS_SESSION", ""), "overridden");

    ASSERT_TRUE(fake->wait_inputs(1));
    // Compared as text, so the order of the keys counts as well. The id cv1 shows that numbering
    // starts with the handshake; the next request of the same session is cv2.
    EXPECT_EQ(fake->inputs()[0], R"({"type":"control_request","request_id":"cv1","request":{"subtype":"initialize"}})");
    ASSERT_TRUE(wait_type("session_start"));
    EXPECT_EQ(events().front(), (Json{{"type", "session_start"}, {"agent_session_id", kSid}}));
    EXPECT_TRUE(running("s1"));
}

// The fake is started without the wrapper, so a PATH from the login profile can only have been put
// there by start itself. The Spawn adds no PATH and no session variable here, unlike in the test
// before.
TEST_F(StreamTest, TheLoginPathAndTheSessionIdReachTheChild) {
    // Written before the start, since the login shell reads the profile while the child's
    // environment is being put together. The old PATH is appended, which is why the check below
    // looks at the beginning alone.
    test::write_file(home() / ".profile", "export PATH=/login/only:\"$PATH\"\n");
    ASSERT_TRUE(begin(spawn("s1", Json::object(), /*wrapped=*/false)));
    auto env = fake->first("env");
    ASSERT_TRUE(env);
    EXPECT_TRUE(env->value("PATH", "").starts_with("/login/only:")) << env->value("PATH", "");
    EXPECT_EQ(env->value("CORVEX_WS_SESSION", ""), "s1");
}

TEST_F(StreamTest, TheFirstPromptFollowsTheHandshakeUnlessItIsBlank) {
    // The expect step makes the fake wait for a user line. It prints nothing afterwards, so the
    // turn_start below comes from sending the prompt and not from a reply.
    Spawn s = spawn("s1", {{"steps", Json::array({{{"expect", {{"type", "user"}}}}})}});
    s.prompt = "  Fix the build  ";
    ASSERT_TRUE(begin(std::move(s)));
    ASSERT_TRUE(fake->wait_inputs(2));
    // The prompt arrives without its outer spaces, and the line carries the session id the Spawn
    // was given.
    EXPECT_EQ(fake->inputs()[1],
              std::string(R"({"type":"user","message":{"role":"user","content":"Fix the build"},"parent_tool_use_id":null,"session_id":")") +
                  kSid + R"("})");
    EXPECT_EQ(types(), (std::vector<std::string>{"session_start", "turn_start"}));

    Spawn blank = spawn("s2", Json::object());
    blank.prompt = " \n\t";
    ASSERT_TRUE(begin(std::move(blank)));
    // A request answered after the start proves that whatever the start
    // wrote has reached Claude: a blank prompt would be on the line before it.
    ASSERT_TRUE(set_mode("s2", "plan"));
    const auto inputs = fake->inputs();
    // The recording covers both sessions: initialize and the prompt from s1, then initialize and
    // the mode request from s2. A blank prompt that was sent would make it five.
    ASSERT_EQ(inputs.size(), 4u);
    EXPECT_NE(inputs[3].find(R"("subtype":"set_permission_mode")"), std::string::npos) << inputs[3];
    // No turn_start here: a blank prompt opens no turn, and the mode event comes from the accepted
    // request.
    EXPECT_EQ(types("s2"), (std::vector<std::string>{"session_start", "mode"}));
}

// Goes through the sources of the reason in the message: the text of an error answer, a line on
// standard error with its outer spaces removed, or a fixed sentence when Claude gave neither.
TEST_F(StreamTest, AFailedHandshakeEndsTheProcessAndSaysWhy) {
    struct Case {
        const char* what;
        Json scenario;
        std::string error;
        // Only a silent Claude needs the answer time to pass.
        std::chrono::milliseconds answer_time = 30s;
    };
    // The second case is silent as well, but its error line takes the place of the timeout
    // sentence. Its limit of 5 s leaves the fake time to start and write that line.
    const Case cases[] = {
        {"silent, nothing on standard error", {{"auto", {{"initialize", "ignore"}}}},
         "Claude did not start: Claude did not answer in time.", 2s},
        {"silent after an error line",
         {{"auto", {{"initialize", "ignore"}}}, {"steps", Json::array({{{"err", "  Not logged in  "}}})}},
         "Claude did not start: Not logged in", 5s},
        {"an error answer without text", {{"auto", {{"initialize", {{"error", ""}}}}}},
         "Claude did not start: Claude Code refused to start and gave no reason."},
        {"an error answer", {{"auto", {{"initialize", {{"error", "bad flag"}}}}}}, "Claude did not start: bad flag"},
        {"an early exit with its reason",
         {{"auto", {{"initialize", "ignore"}}}, {"steps", Json::array({{{"err", "unknown option --verbose"}}, {{"exit", 2}}})}},
         "Claude did not start: unknown option --verbose"},
    };
    for (const auto& c : cases) {
        // The short grace keeps the silent cases from lingering while their process is ended.
        auto started = begin(spawn("s1", c.scenario), Timing{.answer_time = c.answer_time, .exit_grace = 500ms});
        ASSERT_FALSE(started) << c.what;
        EXPECT_EQ(started.error().message, c.error) << c.what;
        // Nothing may stay behind under the id: the session must be neither running nor findable,
        // and the next case starts under the same "s1".
        EXPECT_FALSE(running("s1")) << c.what;
        EXPECT_FALSE(conn("s1")) << c.what;
    }
}

// The attached file is missed after the process was started, so a failed start has to end a live
// Claude and still report its exit.
TEST_F(StreamTest, AFirstPromptThatCannotBeSentStopsTheSession) {
    Spawn s = spawn("s1", Json::object());
    s.prompt = "look";
    s.files = {(root() / "missing.txt").string()};
    auto started = begin(std::move(s));
    ASSERT_FALSE(started);
    // The message names the file by its last part, not by the whole path that was given.
    EXPECT_EQ(started.error().message, "missing.txt: the file is not there (moved or deleted?).");
    EXPECT_FALSE(conn("s1"));
    // It was started, and it ends.
    EXPECT_TRUE(fake->first("argv"));
    ASSERT_TRUE(wait_type("exit"));
}

// Follows one complete turn: prompt, mode report, tool call, permission request and answer, tool
// result, text and result.
TEST_F(StreamTest, ATurnWithAnAnsweredPrompt) {
    // Each expect step holds the fake back until a matching line arrives, so the tool result
    // cannot come before the permission was answered. A dotted key such as response.request_id
    // reaches into a nested object.
    Json steps = Json::array({
        {{"expect", {{"type", "user"}}}},
        {{"out", {{"type", "system"}, {"subtype", "init"}, {"permissionMode", "default"}, {"session_id", "next-id"}}}},
        {{"out",
          {{"type", "assistant"},
           {"message", {{"content", Json::array({{{"type", "tool_use"}, {"id", "t1"}, {"name", "Bash"}, {"input", {{"command", "ls"}}}}})}}}}}},
        {{"out",
          {{"type", "control_request"},
           {"request_id", "p1"},
           {"request", {{"subtype", "can_use_tool"}, {"tool_name", "Bash"}, {"input", {{"command", "ls"}}}}}}}},
        {{"expect", {{"type", "control_response"}, {"response.request_id", "p1"}}}},
        {{"out",
          {{"type", "user"},
           {"message", {{"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "a.txt"}}})}}}}}},
        {{"out", {{"type", "assistant"}, {"message", {{"content", Json::array({{{"type", "text"}, {"text", "One file."}}})}}}}}},
        {{"out", {{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", "One file."}}}},
    });
    ASSERT_TRUE(begin(spawn("s1", {{"steps", steps}})));
    ClaudeStreamDriver driver;
    ASSERT_TRUE(driver.prompt("s1", "What is here?", {}));
    // The wait has to come first: p1 can be answered once its request has been read.
    ASSERT_TRUE(wait_type("needs_permission"));
    ASSERT_TRUE(driver.respond("s1", "p1", "allow"));
    ASSERT_TRUE(wait_type("turn_end"));
    // The mode event comes from permissionMode in the init line, and tool_start and tool_end from
    // the tool_use and tool_result that share the id t1.
    EXPECT_EQ(types(), (std::vector<std::string>{"session_start", "turn_start", "mode", "tool_start",
                                                 "needs_permission", "tool_end", "message", "turn_end"}));
    // Input 0 is the handshake and input 1 the prompt, so the answer is input 2. An allow sends
    // the requested tool input back unchanged as updatedInput.
    EXPECT_EQ(fake->inputs()[2],
              R"({"type":"control_response","response":{"subtype":"success","request_id":"p1","response":{"behavior":"allow","updatedInput":{"command":"ls"}}}})");
    // The result's text repeats the message that was already told, and the turn's end carries no
    // summary.
    EXPECT_EQ(events().back(), (Json{{"type", "turn_end"}, {"summary", nullptr}, {"stop_reason", "end_turn"}}));
    // The envelopes follow the id Claude Code reported.
    EXPECT_EQ(host.events().back().payload.at("agent_session_id"), "next-id");
    // The turn is over once the queue was looked at, just after its end was told.
    EXPECT_TRUE(eventually([] { return !conn("s1").value()->busy.load(); }));
}

TEST_F(StreamTest, AQuestionAPlanAndAWithdrawnPrompt) {
    // The same questions appear in the tool call and in the permission request. Together they must
    // give one question event, with no tool_start and no needs_permission for it.
    const Json questions = Json::array({{{"question", "Pick?"}, {"options", Json::array({{{"label", "Blue"}}})}}});
    Json steps = Json::array({
        {{"expect", {{"type", "user"}}}},
        {{"out",
          {{"type", "assistant"},
           {"message",
            {{"content",
              Json::array({{{"type", "thinking"}, {"thinking", "Let me plan."}},
                           {{"type", "tool_use"}, {"id", "w1"}, {"name", "TodoWrite"},
                            {"input", {{"todos", Json::array({{{"content", "Ask"}, {"status", "in_progress"}}})}}}},
                           {{"type", "tool_use"}, {"id", "q1"}, {"name", "AskUserQuestion"}, {"input", {{"questions", questions}}}}})}}}}}},
        {{"out",
          {{"type", "control_request"},
           {"request_id", "p1"},
           {"request", {{"subtype", "can_use_tool"}, {"tool_name", "AskUserQuestion"}, {"input", {{"questions", questions}}}}}}}},
        {{"expect", {{"type", "control_response"}, {"response.request_id", "p1"}}}},
        {{"out",
          {{"type", "control_request"},
           {"request_id", "p2"},
           {"request", {{"subtype", "can_use_tool"}, {"tool_name", "Bash"}, {"input", {{"command", "rm -r build"}}}}}}}},
        {{"out", {{"type", "control_cancel_request"}, {"request_id", "p2"}}}},
        {{"out", {{"type", "rate_limit_event"}, {"rate_limit_info", {{"status", "allowed_warning"}}}}}},
        {{"out",
          {{"type", "user"},
           {"message", {{"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", "q1"}, {"content", "Blue"}}})}}}}}},
        {{"out", {{"type", "result"}, {"subtype", "success"}}}},
    });
    ASSERT_TRUE(begin(spawn("s1", {{"steps", steps}})));
    // A driver made on the spot will do, because it keeps no state the next call needs; the
    // session is looked up by its id.
    ASSERT_TRUE(ClaudeStreamDriver().prompt("s1", "Help me choose", {}));
    ASSERT_TRUE(wait_type("question"));
    ASSERT_TRUE(ClaudeStreamDriver().respond("s1", "p1", "Blue"));
    ASSERT_TRUE(wait_type("turn_end"));
    // The single needs_permission belongs to the Bash request p2. The tool result for q1 gives no
    // tool_end, just as its call gave no tool_start.
    EXPECT_EQ(types(), (std::vector<std::string>{"session_start", "turn_start", "message", "plan", "question",
                                                 "needs_permission", "notice", "turn_end"}));
    // The chosen label goes back inside updatedInput: answers maps the text of the question,
    // "Pick?", to "Blue", next to the original questions.
    EXPECT_EQ(fake->inputs()[2],
              R"({"type":"control_response","response":{"subtype":"success","request_id":"p1","response":{"behavior":"allow","updatedInput":{"questions":[{"question":"Pick?","options":[{"label":"Blue"}]}],"answers":{"Pick?":"Blue"}}}}})");
    // p2 was withdrawn before the turn ended, so even a valid answer to it is refused.
    EXPECT_EQ(respond("s1", "p2", "allow", {}).error().message, "Claude no longer waits for this answer.");
    // Handshake, prompt and the answer to p1 make three; the refused answer wrote nothing.
    EXPECT_EQ(fake->inputs().size(), 3u);
}

// Prompts sent during a turn are kept back and go out in order, one after each result, without
// being merged.
TEST_F(StreamTest, ThreeMessagesQueuedDuringATurnGoOneByOne) {
    // The fake holds the first turn open until this file exists. Without it the turn could end
    // before the other prompts were sent, and nothing would queue.
    const std::string gate = (root() / "gate").string();
    Json result = {{"out", {{"type", "result"}, {"subtype", "success"}}}};
    Json steps = Json::array({{{"expect", {{"type", "user"}, {"message.content", "one"}}}},
                              {{"wait_file", gate}},
                              result,
                              {{"expect", {{"type", "user"}, {"message.content", "two"}}}},
                              result,
                              {{"expect", {{"type", "user"}, {"message.content", "three"}}}},
                              result,
                              {{"expect", {{"type", "user"}, {"message.content", "four"}}}},
                              result});
    ASSERT_TRUE(begin(spawn("s1", {{"steps", steps}})));
    ClaudeStreamDriver driver;
    for (const char* text : {"one", "two", "three", "four"}) ASSERT_TRUE(driver.prompt("s1", text, {}));
    // The first prompt opens the turn and each of the other three is answered with a notice. This
    // is compared before the gate opens, so no turn_end can slip in between.
    EXPECT_EQ(types(), (std::vector<std::string>{"session_start", "turn_start", "notice", "notice", "notice"}));
    test::write_file(gate, "");
    ASSERT_TRUE(wait_type("turn_end", 4));
    // The handshake and four separate prompts.
    EXPECT_EQ(fake->inputs().size(), 5u);
    EXPECT_EQ(types(), (std::vector<std::string>{"session_start", "turn_start", "notice", "notice", "notice", "turn_end",
                                                 "turn_start", "turn_end", "turn_start", "turn_end", "turn_start",
                                                 "turn_end"}));
}

// Escape has to clear the open permission requests first and interrupt second; the exact order on
// the wire is what this test pins down.
TEST_F(StreamTest, EscapeRefusesBothOpenAsksBeforeTheInterrupt) {
    auto ask = [](const char* id) {
        return Json{{"out",
                     {{"type", "control_request"},
                      {"request_id", id},
                      {"request", {{"subtype", "can_use_tool"}, {"tool_name", "Write"}, {"input", {{"file_path", id}}}}}}}};
    };
    Json steps = Json::array({{{"expect", {{"type", "user"}}}},
                              ask("p1"),
                              ask("p2"),
                              {{"expect", {{"type", "control_request"}, {"request.subtype", "interrupt"}}}},
                              {{"answer", Json::object()}},
                              {{"out", {{"type", "result"}, {"subtype", "error_during_execution"}, {"is_error", true},
                                        {"result", "Interrupted by the person"}}}}});
    // "pass" turns off the fake's automatic reply to the interrupt, so the steps themselves expect
    // and answer it.
    ASSERT_TRUE(begin(spawn("s1", {{"auto", {{"interrupt", "pass"}}}, {"steps", steps}})));
    ASSERT_TRUE(ClaudeStreamDriver().prompt("s1", "write", {}));
    // Both requests must be open before Escape is sent, otherwise it would have just one to
    // refuse.
    ASSERT_TRUE(wait_type("needs_permission", 2));

    // An ordinary key is turned away with a hint, while the lone Escape byte 0x1b sent next is
    // accepted and acts on the turn.
    auto typed = terminals::write_pty(terminals_registry, call("write_pty", {{"id", "s1"}, {"data", "x"}}));
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().message, "This Claude session has no terminal: write in its chat.");
    ASSERT_TRUE(terminals::write_pty(terminals_registry, call("write_pty", {{"id", "s1"}, {"data", "\x1b"}})));
    ASSERT_TRUE(wait_type("turn_end"));

    auto in = fake->inputs();
    // Handshake, prompt, two refusals and the interrupt; the "x" left no trace.
    ASSERT_EQ(in.size(), 5u);
    EXPECT_EQ(in[2],
              R"({"type":"control_response","response":{"subtype":"success","request_id":"p1","response":{"behavior":"deny","message":"The person stopped the turn.","interrupt":true}}})");
    EXPECT_EQ(in[3].find(R"("request_id":"p2")") != std::string::npos, true);
    // The number follows the handshake's cv1 directly: answers to Claude's own requests use its
    // ids and do not advance our counter.
    EXPECT_EQ(in[4], R"({"type":"control_request","request_id":"cv2","request":{"subtype":"interrupt"}})");
    // The refusal closed p1, so an answer that arrives late is rejected.
    EXPECT_FALSE(respond("s1", "p1", "allow", {}));
}

// Standard error into a file of its own while it lives, read without ever
// handing it back in between: a line written while a capture is being
// renewed would go to the real standard error and be missed.
class StderrTap {
public:
    // Points descriptor 2 at a temporary file and keeps a duplicate of the old one for the
    // destructor. Whatever this process writes to standard error is caught, from any thread.
    StderrTap() {
        // Text still in the buffer belongs to the time before the tap and must go to the old
        // target.
        std::fflush(stderr);
        // A writable array, because mkstemp replaces the X characters in place. The name is
        // removed right after, and the file lives on until its last descriptor is closed.
        char name[] = "/tmp/corvex-stderr-XXXXXX";
        m_fd = ::mkstemp(name);
        ::unlink(name);
        m_saved = ::dup(STDERR_FILENO);
        ::dup2(m_fd, STDERR_FILENO);
    }
    // Flushes first, so buffered text still lands in the file, and then puts the real standard
    // error back before closing both descriptors.
    ~StderrTap() {
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        ::close(m_fd);
    }
    // A copy would restore and close the same descriptors a second time.
    StderrTap(const StderrTap&) = delete;
    StderrTap& operator=(const StderrTap&) = delete;

    // Returns everything caught so far, from the start, each time it is called. It can be called
    // repeatedly while other threads go on writing.
    std::string text() const {
        std::fflush(stderr);
        std::string out;
        char buf[4096];
        for (off_t at = 0;;) {
            // pread takes its own position and leaves the file's offset alone. Standard error is a
            // duplicate of m_fd and shares that offset, so rewinding to read would make the next
            // line overwrite earlier ones.
            const ssize_t n = ::pread(m_fd, buf, sizeof buf, at);
            // The end of the file and a read error both end the loop, with whatever was read until
            // then.
            if (n <= 0) return out;
            out.append(buf, static_cast<size_t>(n));
            at += n;
        }
    }

private:
    int m_fd = -1;
    // The real standard error, kept for the destructor.
    int m_saved = -1;
};

TEST_F(StreamTest, EscapeWhileIdleStillInterruptsAndAnIgnoredInterruptIsReportedOnStandardError) {
    // The answer time covers the start's own handshake too, so it leaves room for a slow fake start.
    ASSERT_TRUE(begin(spawn("s1", {{"auto", {{"interrupt", "ignore"}}}}), Timing{.answer_time = 5s, .exit_grace = 500ms}));
    std::string err;
    const std::string_view want = "[claude-stream] s1: pause: Claude did not answer in time.\n";
    {
        // In place before Escape is sent, and gone at the end of this block, so the checks below
        // run with the real standard error again.
        StderrTap tap;
        // Success means that Escape was accepted, even without a turn to stop. That Claude never
        // answered shows up later, as a line on standard error.
        ASSERT_TRUE(terminals::write_pty(terminals_registry, call("write_pty", {{"id", "s1"}, {"data", "\x1b"}})));
        ASSERT_TRUE(fake->wait_inputs(2));
        // The line comes once the answer time has passed; a loaded machine can be late.
        for (const auto until = std::chrono::steady_clock::now() + 30s;;) {
            err = tap.text();
            // Leaving on the deadline is no verdict yet; the comparison at the end decides and
            // prints what was caught.
            if (err.find(want) != std::string::npos || std::chrono::steady_clock::now() > until) break;
            std::this_thread::sleep_for(100ms);
        }
    }
    EXPECT_EQ(fake->inputs()[1], R"({"type":"control_request","request_id":"cv2","request":{"subtype":"interrupt"}})");
    // An unanswered interrupt is reported but leaves the session in place.
    EXPECT_FALSE(conn("s1").value()->stopped.load());
    EXPECT_NE(err.find(want), std::string::npos) << err;
}

// A stop asked for by the person must be told as such, and the end of the agent must reach the
// host before the end of its terminal id.
TEST_F(StreamTest, StoppingGivesExitThenPtyExit) {
    auto started = begin(spawn("s1", Json::object()));
    ASSERT_TRUE(started);
    // Records which driver serves s1. The stop has to remove this note again, which session_driver
    // shows further down.
    agents::note_running("s1", "claude-stream");
    ASSERT_TRUE(terminals::kill_pty(terminals_registry, call("kill_pty", {{"id", "s1"}})));
    // True as soon as kill_pty returns, without waiting for the exit event.
    EXPECT_FALSE(running("s1"));
    // "pty-exit" comes last, so once it is there the exit event before it is too.
    ASSERT_TRUE(host.wait_until([](const std::vector<test::Event>& all) {
        return std::any_of(all.begin(), all.end(), [](const test::Event& e) { return e.name == "pty-exit"; });
    }));
    const auto all = host.events();
    ASSERT_GE(all.size(), 2u);
    // The person's Stop: its end is theirs, not the signal it took.
    EXPECT_EQ(all[all.size() - 2].payload.at("event"), (Json{{"type", "exit"}, {"reason", "You stopped this session."}}));
    EXPECT_EQ(all.back().payload, (Json{{"id", "s1"}}));
    EXPECT_FALSE(agents::session_driver("s1"));
    EXPECT_TRUE(gone_within(*started->pid, 30s));
}

// Restarting under an id in use replaces the old process, and the late end of that process must
// not be taken for the end of the new one.
TEST_F(StreamTest, ANewStartUnderTheSameIdEndsTheOldTreeFirst) {
    auto first = begin(spawn("s1", Json::object()));
    ASSERT_TRUE(first);
    // Each connection holds the host through its sink until it is gone.
    const long one_connection = m_host.use_count();
    auto second = begin(spawn("s1", Json::object()));
    ASSERT_TRUE(second);
    EXPECT_TRUE(gone_within(*first->pid, 30s));
    // The old process's exit changes nothing for the new one: looked at
    // once its connection, and so all it does at its end, is gone.
    ASSERT_TRUE(wait_type("exit"));
    ASSERT_TRUE(eventually([&] { return m_host.use_count() <= one_connection; }));
    EXPECT_TRUE(running("s1"));
    // The id s1 is still in use by the new process, so a "pty-exit" for it would declare a live
    // session over.
    for (const auto& e : host.events()) EXPECT_NE(e.name, "pty-exit");

    // The id alone is not enough here: with the first process's number nothing is stopped, with
    // the second's the session ends.
    stop_pid("s1", *first->pid);
    EXPECT_TRUE(running("s1"));
    stop_pid("s1", *second->pid);
    EXPECT_FALSE(running("s1"));
    stop("s1");  // nothing left: nothing happens
}

// Takes the route of the general agent functions, which know a session by its id and find the
// driver by name.
TEST_F(StreamTest, TheRuntimeReachesHeadlessSessionsThroughTheDriver) {
    register_driver({});
    auto driver = agents::driver("claude-stream");
    ASSERT_TRUE(driver);
    // This driver does not start sessions from a StartRequest, so the call must fail with a
    // message that names the right command.
    EXPECT_EQ((*driver)->start(agents::StartRequest{}).error().message, "Claude Code starts through spawn_session.");

    Json steps = Json::array({{{"expect", {{"type", "user"}, {"message.content", "hello"}}}},
                              {{"out", {{"type", "result"}, {"subtype", "success"}}}}});
    ASSERT_TRUE(begin(spawn("s1", {{"steps", steps}})));
    // begin calls start directly, so the test itself has to note the driver by which
    // prompt_session and stop_session reach s1.
    agents::note_running("s1", "claude-stream");
    ASSERT_TRUE(agents::prompt_session("s1", "hello", {}));
    ASSERT_TRUE(wait_type("turn_end"));
    agents::AttachLink no_attachment;
    agents::stop_session("s1", no_attachment, *agents::stand_in_orchestrator());
    // stop_session alone does not promise that the end has come; running is checked after this
    // wait.
    agents::await_stop("s1");
    EXPECT_FALSE(running("s1"));
    ASSERT_TRUE(wait_type("exit"));
}

// A mode changes when Claude has accepted it, and names are checked before anything is sent.
TEST_F(StreamTest, ModeChanges) {
    ClaudeStreamDriver driver;
    // Neither the mode name nor the session is valid here, and the mode is what gets reported: the
    // name is checked before the session is looked up.
    EXPECT_EQ(driver.set_mode("nobody", "PLAN").error().message, "Claude has no mode PLAN here.");
    EXPECT_EQ(driver.set_mode("nobody", "plan").error().message, "This Claude session is not running.");

    Json steps = Json::array({{{"expect", {{"request.subtype", "set_permission_mode"}, {"request.mode", "plan"}}}},
                              {{"answer", Json::object()}},
                              {{"expect", {{"request.subtype", "set_permission_mode"}, {"request.mode", "auto"}}}},
                              {{"answer_error", "Not now"}}});
    ASSERT_TRUE(begin(spawn("s1", {{"auto", {{"set_permission_mode", "pass"}}}, {"steps", steps}})));
    // Names are case sensitive, so "Plan" is refused where "plan" is accepted on the next line.
    EXPECT_FALSE(driver.set_mode("s1", "Plan"));
    ASSERT_TRUE(driver.set_mode("s1", "plan"));
    EXPECT_EQ(fake->inputs()[1],
              R"({"type":"control_request","request_id":"cv2","request":{"subtype":"set_permission_mode","mode":"plan"}})");
    EXPECT_EQ(events().back(), (Json{{"type", "mode"}, {"id", "plan"}}));
    auto refused = driver.set_mode("s1", "auto");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Not now");
    // The refusal of "auto" leaves the last accepted mode in force and adds no further mode event.
    EXPECT_EQ(conn("s1").value()->current_mode(), "plan");
    EXPECT_EQ(types().back(), "mode");
    // Handshake, "plan" and "auto": the misspelt "Plan" was refused without writing a line.
    EXPECT_EQ(fake->inputs().size(), 3u);
}

TEST_F(StreamTest, ARequestWaitingWhenClaudeExitsEndsAtOnce) {
    // The fake reads the request and exits without answering it, so the caller is still waiting at
    // that moment.
    Json steps = Json::array({{{"expect", {{"request.subtype", "set_permission_mode"}}}}, {{"exit", 0}}});
    ASSERT_TRUE(begin(spawn("s1", {{"auto", {{"set_permission_mode", "pass"}}}, {"steps", steps}}),
                      Timing{.answer_time = 120s, .exit_grace = 500ms}));
    const auto before = std::chrono::steady_clock::now();
    auto r = set_mode("s1", "plan");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Claude has ended.");
    // Well short of the answer time: the exit ended the wait, not the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
}

// Shows line by line what the reader takes, skips or repairs. Each init line names a mode of its
// own, so the mode events tell which lines got through.
TEST_F(StreamTest, TheReaderSkipsOverlongLinesAndKeepsTheRest) {
    auto with_mode = [](const char* mode) { return Json{{"type", "system"}, {"subtype", "init"}, {"permissionMode", mode}}; };
    // A line of exactly kMaxLine is accepted and one byte more is skipped; "acceptEdits" then
    // proves that reading resumes at the next line. Blank text is ignored, and the last init line
    // counts although no newline ends it. The pause after the warning lets standard error be read
    // before the other output, so the order in the error text below is fixed.
    Json steps = Json::array({
        {{"err", "warning: on stderr"}},
        {{"sleep", 0.2}},
        {{"long", kMaxLine}, {"with", with_mode("plan")}},
        {{"long", kMaxLine + 1}, {"with", with_mode("auto")}},
        {{"out", with_mode("acceptEdits")}},
        {{"raw", "   "}},
        {{"raw", "not json"}},
        {{"raw_hex", hex(R"({"type":"system","subtype":"init","permissionMode":")" + std::string("\xff") + R"("})")}},
        {{"partial", R"({"type":"system","subtype":"init","permissionMode":"default"})"}},
        {{"exit", 3}},
    });
    ASSERT_TRUE(begin(spawn("s1", {{"steps", steps}})));
    // Allows more time than usual, because two lines of about 64 MB have to pass through.
    ASSERT_TRUE(wait_type("exit", 1, "s1", 60s));
    std::vector<Json> modes;
    for (const auto& e : events())
        if (e.at("type") == "mode") modes.push_back(e.at("id"));
    // "auto" is missing because its line was too long. The invalid byte 0xFF came through as the
    // replacement character U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(modes, (std::vector<Json>{"plan", "acceptEdits", "\xEF\xBF\xBD", "default"}));
    auto all = events();
    ASSERT_GE(all.size(), 2u);
    // Standard error, the skip note and the text that was not JSON are joined in order of arrival
    // and told as one error just before the exit.
    EXPECT_EQ(all[all.size() - 2],
              (Json{{"type", "error"},
                    {"message", "warning: on stderr\n(a line longer than 64 MB was skipped)\nnot json"}}));
    EXPECT_EQ(all.back(), (Json{{"type", "exit"}, {"reason", "exit 3"}}));
}

// The last events depend on whether a turn was open and whether there were error lines. An open
// turn gets a turn_end with stop reason "error" if there were some, and none at all if Claude just
// left.
TEST_F(StreamTest, HowTheEndIsReported) {
    struct Case {
        const char* what;
        Json steps;
        // The tail of the session's events, in order; what came before is not compared.
        std::vector<Json> last;
    };
    const Json exit_ok = {{"type", "exit"}, {"reason", "exit 0"}};
    const Json started_turn = {{"type", "turn_start"}, {"prompt", "go"}};
    // A death by signal is told as 128 plus its number, so KILL, which is 9, gives "exit 137".
    const Case cases[] = {
        {"a finished turn, then exit 0",
         Json::array({{{"expect", {{"type", "user"}}}}, {{"out", {{"type", "result"}, {"subtype", "success"}}}}, {{"exit", 0}}}),
         {{{"type", "turn_end"}, {"summary", nullptr}, {"stop_reason", "end_turn"}}, exit_ok}},
        {"the output ends in a turn without error lines", Json::array({{{"expect", {{"type", "user"}}}}, {{"exit", 0}}}),
         {started_turn, exit_ok}},
        {"error lines during a turn",
         Json::array({{{"expect", {{"type", "user"}}}}, {{"err", "API Error: invalid api key"}}, {{"exit", 0}}}),
         {{{"type", "access"}, {"provider", "anthropic"}, {"reason", "signed_out"}, {"message", "API Error: invalid api key"}},
          {{"type", "turn_end"}, {"summary", nullptr}, {"stop_reason", "error"}},
          exit_ok}},
        {"killed by a signal", Json::array({{{"expect", {{"type", "user"}}}}, {{"signal", "KILL"}}}),
         {started_turn, {{"type", "exit"}, {"reason", "exit 137"}}}},
    };
    // Each case gets its own id, e0 to e3, so events(id) and wait_type cannot pick up the exit of
    // an earlier case.
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "e" + std::to_string(n++);
        Spawn s = spawn(id, {{"steps", c.steps}}, /*wrapped=*/false);
        s.prompt = "go";
        ASSERT_TRUE(begin(std::move(s))) << c.what;
        ASSERT_TRUE(wait_type("exit", 1, id)) << c.what;
        auto all = events(id);
        // Guards the next comparison: with fewer events than expected, the range would begin
        // before the start of the vector.
        ASSERT_GE(all.size(), c.last.size()) << c.what;
        EXPECT_EQ(std::vector<Json>(all.end() - static_cast<std::ptrdiff_t>(c.last.size()), all.end()), c.last)
            << c.what;
    }
}

TEST_F(StreamTest, AClaudeThatClosesItsOutputButLivesOnIsEndedWithoutBlockingOthers) {
    // Closing standard output ends what the reader can see, while the hang keeps the process alive
    // past the grace.
    Spawn s = spawn("s1", {{"steps", Json::array({{{"expect", {{"type", "user"}}}}, {{"close_stdout", true}}, {{"hang", true}}})}});
    s.prompt = "go";
    auto started = begin(std::move(s), Timing{.answer_time = 30s, .exit_grace = 15s});
    ASSERT_TRUE(started);
    // While the end sequence waits for the process, every look at it answers
    // at once: one kept waiting behind it would take most of the grace.
    auto c = conn("s1");
    ASSERT_TRUE(c);
    // The flag tells that the end sequence has begun; before that, the calls below would not meet
    // it.
    ASSERT_TRUE(eventually([&] { return (*c)->ended.load(); }));
    // Ten rounds with 50 ms naps take about half a second, well inside the 15 s grace. A call held
    // up behind the wait would break the 10 s bound.
    for (int i = 0; i < 10; ++i) {
        const auto before = std::chrono::steady_clock::now();
        (void)running("s1");
        // Process number 1 is not this session's, so the call has to look the session up but must
        // not stop it.
        stop_pid("s1", 1);
        EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
        std::this_thread::sleep_for(50ms);
    }
    // Drops the test's own hold on the connection, so it does not lengthen the connection's life.
    c->reset();
    ASSERT_TRUE(wait_type("exit", 1, "s1", 60s));
    // 128 plus 9: the process did not leave by itself and was killed once the grace had passed.
    EXPECT_EQ(events().back(), (Json{{"type", "exit"}, {"reason", "exit 137"}}));
    EXPECT_TRUE(gone_within(*started->pid, 30s));
}

// The reader's sink may outlive the window it was made for: once the host
// is gone, events go nowhere instead of into freed memory.
TEST(ClaudeStreamSink, AHostDestroyedBeforeTheReaderIsNotReached) {
    // Counts deliveries in a number that lives outside the host, so it can still be read after the
    // host is destroyed.
    struct Counting : command::Host {
        std::atomic<int>* seen;
        explicit Counting(std::atomic<int>* n) : seen(n) {}
        void deliver(command::Event, const Json&) override { ++*seen; }
    };
    std::atomic<int> seen{0};
    auto host = std::make_unique<Counting>(&seen);
    // The sink gets a bare pointer and nothing here shares ownership, unlike in begin, where a
    // captured shared pointer keeps the host alive.
    auto sink = app_sink(host.get());
    agents::AgentEnvelope exit{.ws_session = "gone-1", .agent_session_id = std::nullopt, .agent = "claude",
                               .driver = "claude-stream", .event = agents::ev::Exit{}, .raw = std::nullopt};
    sink(exit);
    EXPECT_EQ(seen.load(), 2) << "the event and the terminal's end";
    host.reset();
    // The same envelope again, now without a host: the count must stay at two.
    sink(exit);
    EXPECT_EQ(seen.load(), 2);
}

}  // namespace
}  // namespace corvex::claude_stream
