// Opening the agent's session: initialize, the version check, capabilities,
// resume, load or new with their notices, sign-in refusals and modes.
#include "acp/session.hpp"

#include <gtest/gtest.h>

#include "acp/acp_fixture.hpp"

namespace corvex::acp {
namespace {

using testing::events_of;
using testing::types_of;

// A method's script is a list of steps, so even a single reply has to be an array: the result {}
// becomes [{"reply":{}}]. The last test in this file gives a list of two steps.
Json replies(const Json& result) { return Json::array({{{"reply", result}}}); }
Json errors(const Json& error) { return Json::array({{{"error", error}}}); }
// The version is fixed at 1 so that the version check passes and the outcome depends on the
// capabilities alone.
Json init_with(const Json& caps) { return replies({{"protocolVersion", 1}, {"agentCapabilities", caps}}); }

class Handshake : public testing::AcpTest {
protected:
    // The methods the fake received, in order.
    std::vector<std::string> methods() const {
        // Goes over everything the fake has received so far and leaves out messages that are not
        // objects or carry no method, such as responses. A test that starts several sessions
        // counts from an offset into received() instead.
        std::vector<std::string> out;
        for (const auto& m : received()) {
            if (m.is_object() && m.contains("method")) out.push_back(m["method"]);
        }
        return out;
    }
};

TEST_F(Handshake, SendsItsRequestsByteForByte) {
    auto r = request();
    // The first server shows that each variable becomes an object with name and value. The second
    // has neither arguments nor environment and shows that empty lists are sent as [] and not left
    // out.
    r.mcp_servers = {{.name = "tools", .command = "/opt/t", .args = {"-v"}, .env = {{"A", "1"}, {"B", "2"}}},
                     {.name = "bare", .command = "/opt/b", .args = {}, .env = {}}};
    auto started = start(r);
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(started->agent_session_id, "sess-1");
    auto lines = received_bytes();
    const std::string cwd = (root() / "work").string();
    // Comparing text rather than parsed JSON makes member order, spacing and the newline after
    // each request count too. The path goes in as it is, so the fixture's root must need no JSON
    // escapes.
    EXPECT_EQ(lines,
              R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":)"
              R"({"fs":{"readTextFile":true,"writeTextFile":true},"terminal":true},"clientInfo":{"name":"corvex-cloud",)"
              R"("title":"Corvex","version":")" CORVEX_VERSION R"("}}})"
              "\n"
              R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":")" +
                  cwd +
                  R"(","mcpServers":[{"name":"tools","command":"/opt/t","args":["-v"],"env":[{"name":"A","value":"1"},)"
                  R"({"name":"B","value":"2"}]},{"name":"bare","command":"/opt/b","args":[],"env":[]}]}})"
                  "\n");
    EXPECT_EQ(types_of(log.agent_events()), std::vector<std::string>{"session_start"});
    auto first = log.agent_events()[0];
    EXPECT_EQ(first["agent_session_id"], "sess-1");
    // raw keeps the results of both requests, and the dump fixes the order of their members: a
    // writer that sorted names would put agentCapabilities ahead of protocolVersion.
    EXPECT_EQ(first["raw"].dump(), R"({"initialize":{"protocolVersion":1,"agentCapabilities":{}},)"
                                   R"("session":{"sessionId":"sess-1"}})");
}

TEST_F(Handshake, RefusesEveryOtherProtocolVersion) {
    // Of these values only 2 is named as such in the refusal; text, a negative number, a
    // floating-point number and a missing version are all reported as 0. So "1" and 1.0 are
    // refused although they look like the version Corvex speaks.
    struct Case {
        Json version;
        const char* text;
    } cases[] = {
        {2, "The agent speaks ACP version 2; Corvex speaks 1."},
        {0, "The agent speaks ACP version 0; Corvex speaks 1."},
        {"1", "The agent speaks ACP version 0; Corvex speaks 1."},
        {-1, "The agent speaks ACP version 0; Corvex speaks 1."},
        {1.0, "The agent speaks ACP version 0; Corvex speaks 1."},
        {nullptr, "The agent speaks ACP version 0; Corvex speaks 1."},
    };
    int n = 0;
    for (const auto& c : cases) {
        Json init = {{"agentCapabilities", Json::object()}};
        // A null case leaves the member out altogether; it does not send null.
        if (!c.version.is_null()) init["protocolVersion"] = c.version;
        scenario({{"on", {{"initialize", replies(init)}}}});
        // Each case takes a ws name of its own, ws-version-0 and so on, so that the lookup after
        // the failure asks about this start and no other.
        const std::string ws = "ws-version-" + std::to_string(n++);
        auto started = start(request(ws));
        ASSERT_FALSE(started) << c.version;
        EXPECT_EQ(started.error().message, c.text);
        EXPECT_FALSE(conn(ws));  // the session was stopped
    }
    // Nothing but the end of each stopped agent's output.
    for (const auto& type : types_of(log.agent_events())) EXPECT_EQ(type, "exit");
}

TEST_F(Handshake, ChoosesResumeLoadOrNewFromTheCapabilities) {
    const std::string cannot = "Fake Agent cannot continue a saved session over ACP. This is a new session.";
    // The rows pin the choice. resume is taken when its key is present, even with null as its
    // value, and goes ahead of loadSession. loadSession counts only as the boolean true, so "true"
    // and 1 lead to session/new. A notice is due only when an id was asked for and could not be
    // used: an empty id counts as none and gives no notice.
    struct Case {
        Json caps;
        std::optional<std::string> resume;
        std::string method;  // the method that opened the session
        std::string session;
        std::optional<std::string> notice;
    } cases[] = {
        {nullptr, "r1", "session/new", "sess-1", cannot},
        {Json::object(), std::nullopt, "session/new", "sess-1", std::nullopt},
        {{{"loadSession", true}}, "", "session/new", "sess-1", std::nullopt},
        {{{"sessionCapabilities", {{"resume", Json::object()}}}, {"loadSession", true}}, "r1", "session/resume", "r1",
         std::nullopt},
        {{{"sessionCapabilities", {{"resume", nullptr}}}}, "r1", "session/resume", "r1", std::nullopt},
        {{{"loadSession", true}}, "r1", "session/load", "r1", std::nullopt},
        {{{"loadSession", "true"}}, "r1", "session/new", "sess-1", cannot},
        {{{"loadSession", 1}}, "r1", "session/new", "sess-1", cannot},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caps.dump() + " " + c.resume.value_or("(none)"));
        Json init = {{"protocolVersion", 1}};
        if (!c.caps.is_null()) init["agentCapabilities"] = c.caps;
        scenario({{"on", {{"initialize", replies(init)}}}});
        auto r = request("ws-choice-" + std::to_string(n++));
        r.resume = c.resume;
        // received() also holds the messages of earlier cases, so this count marks where the case
        // begins: the message at sent is initialize, and the one at sent + 1 opens the session.
        // The size check below keeps that index in range.
        const std::size_t sent = received().size();
        auto started = start(r);
        ASSERT_TRUE(started) << started.error().message;
        EXPECT_EQ(started->agent_session_id, c.session);
        auto msgs = received();
        ASSERT_GE(msgs.size(), sent + 2);
        EXPECT_EQ(msgs[sent + 1]["method"], c.method);
        if (c.method != "session/new") {
            // session/resume and session/load take the same parameters, and a request without
            // servers still sends an empty list.
            EXPECT_EQ(msgs[sent + 1]["params"].dump(),
                      R"({"sessionId":"r1","cwd":")" + (root() / "work").string() + R"(","mcpServers":[]})");
        }
        std::vector<Json> events;  // of this session (an older one may still report its end)
        for (const auto& e : log.agent_events()) {
            if (e["ws_session"] == r.ws_session) events.push_back(e);
        }
        auto notices = events_of(events, "notice");
        if (c.notice) {
            EXPECT_EQ(types_of(events), (std::vector<std::string>{"session_start", "notice"}));
            ASSERT_EQ(notices.size(), 1u);
            // The dumps are compared, so an extra member or a different order fails as well.
            EXPECT_EQ(notices[0].dump(), Json({{"type", "notice"}, {"kind", "resume"}, {"message", *c.notice}}).dump());
        } else {
            EXPECT_TRUE(notices.empty());
        }
        stop(r.ws_session);
    }
}

TEST_F(Handshake, AFailedResumeOpensANewSessionAndSaysWhy) {
    scenario({{"on",
               {{"initialize", init_with({{"loadSession", true}})},
                {"session/load", errors({{"code", -32002}, {"message", "no such session"}})}}}});
    auto r = request();
    // The agent offers loadSession, so the id goes to session/load first. The error there is not
    // final: the start goes on with session/new.
    r.resume = "old-1";
    auto started = start(r);
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(started->agent_session_id, "sess-1");
    EXPECT_EQ(methods(), (std::vector<std::string>{"initialize", "session/load", "session/new"}));
    auto events = log.agent_events();
    ASSERT_EQ(types_of(events), (std::vector<std::string>{"session_start", "notice"}));
    EXPECT_EQ(events[1]["event"]["message"],
              "Fake Agent could not continue the saved session (no such session). This is a new session.");
    // The notice belongs to the session that was opened, not to old-1, which was asked for.
    EXPECT_EQ(events[1]["agent_session_id"], "sess-1");
}

TEST_F(Handshake, ASignInRefusalStopsTheStartWithASentence) {
    // All three errors have the code -32000, so the code alone does not decide. The message
    // "Authentication required" or a status of 401 in data makes a sign-in refusal, the latter
    // with authentication_failed put before the message. "disk full" has neither and is passed on
    // as it came.
    struct Case {
        const char* method;
        Json error;
        std::string text;
    } cases[] = {
        {"session/resume", {{"code", -32000}, {"message", "Authentication required"}},
         "Sign in to Fake Agent first: Settings \u203a Agents & models \u203a Sign in (Authentication required)."},
        {"session/new", {{"code", -32000}, {"message", "nope"}, {"data", {{"status", 401}}}},
         "Sign in to Fake Agent first: Settings \u203a Agents & models \u203a Sign in "
         "(authentication_failed: nope)."},
        {"session/new", {{"code", -32000}, {"message", "disk full"}}, "disk full"},
    };
    int n = 0;
    for (const auto& c : cases) {
        scenario({{"on",
                   {{"initialize", init_with({{"sessionCapabilities", {{"resume", Json::object()}}}})},
                    {c.method, errors(c.error)}}}});
        auto r = request("ws-signin-" + std::to_string(n++));
        // The agent offers resume in every case, so the id alone decides which request meets the
        // error: session/resume with one, session/new without.
        if (std::string(c.method) == "session/resume") r.resume = "old";
        const std::size_t sent = received().size();
        auto started = start(r);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().message, c.text);
        auto msgs = received();
        // A refused resume tries no new session.
        if (std::string(c.method) == "session/resume") {
            // The two messages are initialize and session/resume. Unlike the failed load above, no
            // session/new may follow.
            EXPECT_EQ(msgs.size(), sent + 2);
        }
    }
    for (const auto& type : types_of(log.agent_events())) EXPECT_EQ(type, "exit");
}

TEST_F(Handshake, NeedsASessionIdThatIsText) {
    scenario({{"on", {{"session/new", replies({{"sessionId", 42}})}}}});
    auto started = start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, "The agent did not open a session.");
    // A start that fails this late, after initialize was answered, still leaves no connection
    // behind.
    EXPECT_FALSE(conn("ws-test-0001"));
}

TEST_F(Handshake, ImagesOnlyWhenDeclaredAsTrue) {
    int n = 0;
    // The text "true" and null must not switch images on; only the boolean does.
    for (const auto& [image, want] : std::vector<std::pair<Json, bool>>{{true, true}, {"true", false}, {nullptr, false}}) {
        scenario({{"on", {{"initialize", init_with({{"promptCapabilities", {{"image", image}}}})}}}});
        const std::string ws = "ws-image-" + std::to_string(n++);
        ASSERT_TRUE(start(request(ws)));
        EXPECT_EQ((*conn(ws))->images.load(), want) << image;
    }
}

TEST_F(Handshake, StoresTheModesAndReportsTheCurrentOne) {
    Json modes = {{"currentModeId", "default"}, {"availableModes", Json::array({{{"id", "default"}}, {{"id", "plan"}}})}};
    scenario({{"on", {{"session/new", replies({{"sessionId", "s2"}, {"modes", modes}})}}}});
    ASSERT_TRUE(start());
    auto events = log.agent_events();
    ASSERT_EQ(types_of(events), (std::vector<std::string>{"session_start", "mode"}));
    EXPECT_EQ(events[1]["event"]["id"], "default");
    EXPECT_EQ(events[1]["raw"], modes);
    // The connection holds the whole modes object, list included, while the event's id names just
    // the current one.
    EXPECT_EQ(**(*conn("ws-test-0001"))->modes.lock(), modes);

    // A currentModeId that is a number gives no mode event, yet the session still opens: the last
    // event is the second session's start.
    scenario({{"on", {{"session/new", replies({{"sessionId", "s3"}, {"modes", {{"currentModeId", 5}}}})}}}});
    ASSERT_TRUE(start(request("ws-test-0002")));
    EXPECT_EQ(types_of(log.agent_events()).back(), "session_start");
}

TEST_F(Handshake, ASilentOrEndingAgentFailsTheStart) {
    limits.initialize = std::chrono::milliseconds(300);
    scenario({{"on", {{"initialize", Json::array({{{"hang", true}}})}}}});
    auto silent = start();
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().message, "The agent did not answer initialize.");
    EXPECT_FALSE(conn("ws-test-0001"));

    // The limit goes back up so that the second start fails through the agent's end and not
    // through a timeout of 300 ms.
    limits.initialize = std::chrono::seconds(30);
    // The agent writes its line to stderr and then exits with 1; that line becomes the reason in
    // the error.
    scenario({{"on", {{"initialize", Json::array({{{"stderr", "Error: missing OPENAI_API_KEY"}}, {{"exit", 1}}})}}}});
    auto ended = start();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message, "The agent has ended: Error: missing OPENAI_API_KEY");
}

}  // namespace
}  // namespace corvex::acp
