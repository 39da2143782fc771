/*
 * Follows an agent's message on its way to the app: the token and endpoint files, the lookup of
 * port, path and headers, one HTTP exchange over loopback, the MCP session kept between exchanges,
 * and the bridge that reads lines and writes answers. The lower layers run against scripted
 * servers that return chosen bytes; the session and bridge tests also use a fake app that hands
 * out sessions. The bridge finds its server through agent-endpoint.json in the temporary home or
 * through a client configuration, so a test writes one of these before it starts the bridge.
 * Failures come back as short error texts, which the bridge turns into JSON-RPC error lines.
 */
#include "endpoint/agent.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_agent_app.hpp"
#include "support/fixtures.hpp"
#include "support/hostile.hpp"
#include "support/script_server.hpp"

namespace corvex {
namespace {
namespace fs = std::filesystem;
using test::ScriptServer;

using test::mode_of;

// Looks for the first character outside the set, so capitals fail and an empty string passes. The
// caller checks the length separately.
bool lower_hex(const std::string& s) {
    return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// For tests that need the app's data folder or the environment of the temporary home. The plain
// TEST cases work on strings and loopback servers alone.
class AgentTest : public test::TempHomeTest {};

// --- token and endpoint file ------------------------------------------------

TEST_F(AgentTest, TokenFileWithLongHexAndLineBreakIsKeptWithoutTheBreak) {
    fs::create_directories(app_data());
    // A token found on disk need not look like a fresh one, which is 32 lower-case digits: 40
    // capitals are kept as they are.
    const std::string forty(40, 'A');
    test::write_file(app_data() / "agent-token", forty + "\n");
    auto t = agent::token(app_data());
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(*t, forty);
    EXPECT_EQ(test::read_file(app_data() / "agent-token"), forty + "\n");  // not rewritten
}

TEST_F(AgentTest, MalformedTokenFilesAreReplacedByAFreshPrivateToken) {
    // Each value breaks one rule: 31 digits are one too few, the next two have 32 characters but
    // not all hexadecimal, and the last is not valid UTF-8 although 32 good digits follow.
    for (const std::string& bad : {std::string(31, 'a'), std::string(31, 'a') + "g", std::string(32, 'z'),
                                  std::string("\xff\xfe") + std::string(32, 'a')}) {
        SCOPED_TRACE(bad);
        fs::create_directories(app_data());
        test::write_file(app_data() / "agent-token", bad);
        ::umask(0);
        // With a umask of 0 the file gets exactly the mode the code asks for, so the 0600 below
        // cannot be owed to the umask. The umask holds for the whole process, so it is set back
        // right after the call.
        auto t = agent::token(app_data());
        ::umask(022);
        ASSERT_TRUE(t) << t.error().message;
        EXPECT_EQ(t->size(), 32u);
        EXPECT_TRUE(lower_hex(*t));
        // The file holds the token alone, with no line break, although a break is accepted when
        // reading.
        EXPECT_EQ(test::read_file(app_data() / "agent-token"), *t);
        EXPECT_EQ(mode_of(app_data() / "agent-token"), 0600u);
    }
}

TEST_F(AgentTest, MissingTokenIsMadeInAPrivateFolderAndSurvivesRestarts) {
    ::umask(0);
    // The folder does not have to exist: token makes it, and the 0700 below is the mode it chose
    // itself under a umask of 0.
    auto first = agent::token(app_data());
    ::umask(022);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(mode_of(app_data()), 0700u);
    EXPECT_EQ(mode_of(app_data() / "agent-token"), 0600u);
    // The second call stands for a restart: it has only the file to go by and must return the same
    // token.
    auto second = agent::token(app_data());
    ASSERT_TRUE(second);
    EXPECT_EQ(*first, *second);
    auto other = agent::token(root() / "elsewhere");
    ASSERT_TRUE(other);
    EXPECT_NE(*other, *first);  // from the random source, not a constant
}

TEST_F(AgentTest, EndpointFileHoldsExactlyPortPathAndPidCompactAndPrivate) {
    fs::create_directories(app_data());
    ::umask(0);
    ASSERT_TRUE(agent::write_endpoint(app_data(), 47731, "abc123"));
    ::umask(022);
    // Comparing the whole text fixes the key order and the absence of blanks. In the format
    // string, doubled braces stand for single ones and the bare pair takes the process id.
    EXPECT_EQ(test::read_file(app_data() / "agent-endpoint.json"),
              fmt::format(R"({{"port":47731,"path":"/agent/abc123","pid":{}}})", ::getpid()));
    EXPECT_EQ(mode_of(app_data() / "agent-endpoint.json"), 0600u);
    // Rewritten whole at the next start.
    ASSERT_TRUE(agent::write_endpoint(app_data(), 5, "t"));
    // This text is shorter than the first, so a file overwritten in place without being cut would
    // still show the old tail.
    EXPECT_EQ(test::read_file(app_data() / "agent-endpoint.json"),
              fmt::format(R"({{"port":5,"path":"/agent/t","pid":{}}})", ::getpid()));
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(app_data()), fs::directory_iterator()), 1);
}

// --- finding the endpoint -----------------------------------------------------

TEST_F(AgentTest, EndpointFromTheDataFolder) {
    // The call takes no folder when there is no configuration. It finds the same data folder that
    // app_data() names, so the tests only have to put the file there.
    EXPECT_FALSE(agent::endpoint(std::nullopt)) << "no file";
    test::write_file(app_data() / "agent-endpoint.json", "{not json");
    EXPECT_FALSE(agent::endpoint(std::nullopt));

    test::write_file(app_data() / "agent-endpoint.json", R"({"port":4321,"path":"/agent/xyz","pid":1})");
    auto ep = agent::endpoint(std::nullopt);
    ASSERT_TRUE(ep);
    EXPECT_EQ(ep->port, 4321);
    EXPECT_EQ(ep->path, "/agent/xyz");
    EXPECT_TRUE(ep->headers.empty());
}

TEST_F(AgentTest, EndpointPortOfTheWrongTypeIsUnreachable) {
    test::write_file(app_data() / "agent-endpoint.json", R"({"port":"4321","path":"/agent/x"})");
    // A string is not converted to a number. The endpoint still counts as found, but with port 0,
    // and send reports that port as "not running" just as it does a closed one.
    auto ep = agent::endpoint(std::nullopt);
    ASSERT_TRUE(ep);
    EXPECT_EQ(ep->port, 0);
    auto sent = agent::send(ep->port, ep->path, ep->headers, "{}");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, "not running");
}

TEST_F(AgentTest, LeadTokenHeaderIsTrimmedAndOnlySentWhenClean) {
    test::write_file(app_data() / "agent-endpoint.json", R"({"port":1,"path":"/agent/x"})");
    // An env of nullopt means the variable is unset; a header of nullopt means that no header may
    // be sent.
    struct Case {
        std::optional<std::string> env;
        std::optional<std::string> header;
    };
    // Blanks at the ends are cut off, and a value of blanks alone counts as none. A tab inside the
    // value drops the token altogether; it is not cleaned and sent.
    for (const Case& c : {Case{"  lead-token-1  ", "lead-token-1"}, Case{"   ", std::nullopt},
                          Case{"lead\ttoken", std::nullopt}, Case{std::nullopt, std::nullopt}}) {
        test::ScopedEnv lead("CORVEX_CLOUD_LEAD", c.env);
        auto ep = agent::endpoint(std::nullopt);
        ASSERT_TRUE(ep);
        if (c.header) {
            ASSERT_EQ(ep->headers.size(), 1u);
            EXPECT_EQ(ep->headers[0].first, "X-Cloud-Lead");
            EXPECT_EQ(ep->headers[0].second, *c.header);
        } else {
            EXPECT_TRUE(ep->headers.empty()) << c.env.value_or("<unset>");
        }
    }
}

TEST_F(AgentTest, EndpointFromAnMcpClientConfiguration) {
    struct Case {
        std::string url;
        std::optional<std::pair<int, std::string>> expected;
    };
    const Case cases[] = {
        {"http://127.0.0.1:47731/mcp/abc?x=1", std::pair{47731, "/mcp/abc?x=1"}},
        {"http://127.0.0.1:+8080/agent/t", std::pair{8080, "/agent/t"}},
        {"http://127.0.0.1:80/", std::pair{80, "/"}},
        {"http://localhost:47731/agent/t", std::nullopt},
        {"http://127.0.0.1:47731", std::nullopt},
        {"http://127.0.0.1:/agent/t", std::nullopt},
        {"http://127.0.0.1:+/agent/t", std::nullopt},
        {"http://127.0.0.1:65536/agent/t", std::nullopt},
        {"http://127.0.0.1:-1/agent/t", std::nullopt},
        {"https://127.0.0.1:1/agent/t", std::nullopt},
    };
    const fs::path config = root() / "mcp.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // The nested braces build an object with mcpServers, cloud and url inside one another, the
        // layout that the lookup expects.
        test::write_file(config, nlohmann::json{{"mcpServers", {{"cloud", {{"url", c.url}}}}}}.dump());
        auto ep = agent::endpoint(config);
        ASSERT_EQ(ep.has_value(), c.expected.has_value());
        if (ep) {
            EXPECT_EQ(ep->port, c.expected->first);
            EXPECT_EQ(ep->path, c.expected->second);
        }
    }
    test::write_file(config, R"({"mcpServers":{"cloud":{"url":42}}})");
    EXPECT_FALSE(agent::endpoint(config));
    // Only the entry named "cloud" is looked at; a usable address under another name does not
    // count.
    test::write_file(config, R"({"mcpServers":{"other":{"url":"http://127.0.0.1:1/x"}}})");
    EXPECT_FALSE(agent::endpoint(config));
    EXPECT_FALSE(agent::endpoint(root() / "absent.json"));
}

TEST_F(AgentTest, ConfigurationHeadersAreFilteredMemberByMemberInOrder) {
    test::ScopedEnv lead("CORVEX_CLOUD_LEAD", "lead");  // never added from a configuration
    const fs::path config = root() / "mcp.json";
    // Two of the seven members get through. The others fall to a blank in the name, a control
    // character in the value (U+0007, and U+0085 from the upper range), a value that is not a
    // string, and an empty name. Each bad member is dropped by itself, which is why X-Last at the
    // end is still kept.
    test::write_file(config, R"({"mcpServers":{"cloud":{"url":"http://127.0.0.1:9/agent/t","headers":{
        "X-WS-Session":"abc","Bad Name":"v","X-Ctl":"a\u0007b","X-Num":5,"":"empty","X-C1":"a\u0085b",
        "X-Last":"z"}}}})");
    auto ep = agent::endpoint(config);
    ASSERT_TRUE(ep);
    agent::Headers expected = {{"X-WS-Session", "abc"}, {"X-Last", "z"}};
    EXPECT_EQ(ep->headers, expected);
}

// --- the chunked decoder and the answer's head ----------------------------------

TEST(AgentDechunk, Cases) {
    // The error text tells which part failed: "bad chunk" is a size line that never ends, "bad
    // chunk size" a size that is no hexadecimal number, "short chunk" too little data or a cut
    // character, and "bad chunk end" data without its line break.
    struct Case {
        std::string raw;
        std::string result;  // body, or the error text
        bool ok;
    };
    // Sizes are hexadecimal: "A" takes ten bytes, and "f" asks for 15 where only 12 are left.
    // Blanks around the size, an extension after the semicolon and trailer lines are ignored.
    // Seventeen digits starting with 1 make 2 to the power of 64, one more than 64 bits can hold.
    const Case cases[] = {
        {"5\r\nhello\r\n0\r\n\r\n", "hello", true},
        {"3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nTrailer: x\r\n\r\n", "abcde", true},
        {" A \r\n0123456789\r\n0\r\n\r\n", "0123456789", true},
        {"+2\r\nab\r\n0\r\n\r\n", "ab", true},
        {"0\r\n", "", true},
        {"f\r\nhello\r\n0\r\n\r\n", "short chunk", false},
        {"zz\r\nhello\r\n0\r\n\r\n", "bad chunk size", false},
        {"\r\nhello\r\n", "bad chunk size", false},
        {"+\r\nhello\r\n", "bad chunk size", false},
        {"-5\r\nhello\r\n", "bad chunk size", false},
        {"10000000000000000\r\nx\r\n", "bad chunk size", false},
        {"5\r\nhelloXY0\r\n\r\n", "bad chunk end", false},
        {"5\r\nhello", "bad chunk end", false},
        {"5\r\nhello\r", "bad chunk end", false},
        {"5\r\nhello\r\n", "bad chunk", false},
        {"5hello", "bad chunk", false},
        // "é" is two bytes: a one-byte chunk would cut it in half.
        {"2\r\na\xc3\xa9\r\n0\r\n\r\n", "short chunk", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        auto r = agent::dechunk(c.raw);
        // This has to end the test on a mismatch, because the next line reads either the value or
        // the error depending on c.ok.
        ASSERT_EQ(r.has_value(), c.ok);
        EXPECT_EQ(c.ok ? *r : r.error().message, c.result);
    }
}

TEST(AgentReply, HeadStatusAndSessionRules) {
    // The head ends at an empty line. Without one there is no telling where the body starts, so
    // the whole answer is refused.
    EXPECT_EQ(agent::parse_reply("HTTP/1.1 200 OK\r\nA: b\r\n").error().message, "bad response");

    // The header's name is matched whatever its case and the blanks around its value are cut, but
    // the value keeps its own capitals.
    auto r = agent::parse_reply("HTTP/1.1 200 OK\r\nmcp-session-ID:  AbC123  \r\n\r\nbody");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "200");
    EXPECT_EQ(r->body, "body");
    EXPECT_EQ(r->session, "AbC123");

    r = agent::parse_reply("HTTP/1.1 200 OK\r\nMcp-Session-Id: abc-123\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->session) << "a dash is not a hexadecimal digit";

    // Only the first such header counts.
    r = agent::parse_reply("HTTP/1.1 200 OK\r\nMcp-Session-Id: \r\nMcp-Session-Id: ab\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->session);

    // A status line without a status is no error at this level; the status is just empty.
    r = agent::parse_reply("HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "");

    // It is enough that "chunked" stands in the list, in any case. Only the chunks are undone: 4
    // bytes "wiki" and 5 bytes "pedia" are joined, and nothing is unpacked for gzip.
    r = agent::parse_reply(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n4\r\nwiki\r\n5\r\npedia\r\n0\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "wikipedia");
}

// --- one exchange over loopback -------------------------------------------------

TEST(AgentSend, WritesTheRequestExactlyAndReadsTheAnswer) {
    ScriptServer server([](const test::HttpRequest&) {
        return ScriptServer::response(200, R"({"ok":true})", {{"Mcp-Session-Id", "beef"}});
    });
    agent::Headers headers = {{"X-Cloud-Lead", "L"}, {"X-Other", "o"}};
    auto r = agent::send(server.port(), "/agent/tok", headers, R"({"a":"é"})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, "200");
    EXPECT_EQ(r->body, R"({"ok":true})");
    EXPECT_EQ(r->session, "beef");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The caller's headers go between Accept and Content-Length, in the order given. The length
    // counts bytes: the body has 9 characters, but "é" takes two bytes, which makes 10.
    EXPECT_EQ(reqs[0].head,
              "POST /agent/tok HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
              "Accept: application/json\r\nX-Cloud-Lead: L\r\nX-Other: o\r\nContent-Length: 10\r\n"
              "Connection: close");
    EXPECT_EQ(reqs[0].body, R"({"a":"é"})");
}

TEST(AgentSend, ChunkedAnswersAndBrokenOnes) {
    std::string answer;
    // The reply is captured by reference, so each new value of answer below changes what the same
    // server sends next.
    ScriptServer server([&](const test::HttpRequest&) { return answer; });
    answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
    auto r = agent::send(server.port(), "/", {}, "{}");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, "hello");

    // The size 20 is hexadecimal for 32 bytes, more than what follows. The header's name is in
    // lower case here and must still switch the decoder on.
    answer = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n20\r\nhello\r\n0\r\n\r\n";
    EXPECT_EQ(agent::send(server.port(), "/", {}, "{}").error().message, "short chunk");
    answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\nhello\r\n0\r\n\r\n";
    EXPECT_EQ(agent::send(server.port(), "/", {}, "{}").error().message, "bad chunk size");
    answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello0\r\n\r\n";
    EXPECT_EQ(agent::send(server.port(), "/", {}, "{}").error().message, "bad chunk end");
    // The connection closes before the empty line that ends the head, so there is no body to speak
    // of.
    answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
    EXPECT_EQ(agent::send(server.port(), "/", {}, "{}").error().message, "bad response");
    // The byte 0xff occurs in no valid UTF-8 text. This answer also has no length, so its body is
    // whatever arrives before the server closes.
    answer = "HTTP/1.1 200 OK\r\n\r\n\xff";
    EXPECT_EQ(agent::send(server.port(), "/", {}, "{}").error().message, "stream did not contain valid UTF-8");
}

TEST(AgentSend, NothingListeningIsNotRunning) {
    std::uint16_t port;
    {
        // The server lives only in the inner block. After it the port is a real number that has no
        // listener any more.
        ScriptServer gone([](const test::HttpRequest&) { return std::string(); });
        port = gone.port();
    }
    EXPECT_EQ(agent::send(port, "/", {}, "{}").error().message, "not running");
    EXPECT_EQ(agent::send(0, "/", {}, "{}").error().message, "not running");
}

TEST(AgentSend, EndlessSlowAndSilentAppsAreCutOffWithASentence) {
    using ms = std::chrono::milliseconds;
    using Mode = test::BadServer::Mode;
    struct Case {
        Mode mode;
        agent::SendOptions options;
        std::string_view sentence;
    };
    // Each case has one tight limit and leaves the others wide, so that it is clear which one
    // ended the exchange.
    const Case cases[] = {
        // An endless body stops at the size cap instead of growing without end.
        {Mode::Endless, {.read_limit = ms(10'000), .deadline = ms(20'000), .max_bytes = 1u << 20},
         agent::kTooLargeSentence},
        // One byte at a time keeps every read within its limit, not the whole answer.
        {Mode::Trickle, {.read_limit = ms(10'000), .deadline = ms(600), .max_bytes = 1u << 20},
         agent::kTooSlowSentence},
        // Nothing at all: the read limit, told as a sentence.
        {Mode::Silent, {.read_limit = ms(200), .deadline = ms(20'000), .max_bytes = 1u << 20},
         agent::kTooSlowSentence},
    };
    for (const auto& c : cases) {
        test::BadServer server(c.mode);
        const auto start = std::chrono::steady_clock::now();
        auto r = agent::send(server.port(), "/", {}, "{}", c.options);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.sentence);
        // Eight seconds is less than every wide limit (10 and 20 seconds), so the test passes only
        // if the tight one did the work.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    }
}

TEST(AgentSend, TheLimitsLeaveALateButWholeAnswerAlone) {
    // An app that thinks for a while, then answers at once.
    ScriptServer server([](const test::HttpRequest&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return ScriptServer::response(200, "{}");
    });
    // The pause of 300 ms stays well below both limits, so neither the wait for the first byte nor
    // the whole exchange may be cut off.
    auto r = agent::send(server.port(), "/", {}, "{}",
                         {.read_limit = std::chrono::milliseconds(2000), .deadline = std::chrono::milliseconds(4000)});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, "{}");
}

// --- the MCP session across messages ------------------------------------------

constexpr std::string_view kInit =
    R"({"jsonrpc":"2.0","id":7,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})";

TEST(AgentExchange, InitializeOpensTheSessionThatLaterRequestsCarry) {
    test::FakeAgentApp app;
    // This object carries all that is remembered between messages. An initialize stores the
    // session from the answer and its own text here, and both are needed later to recover from a
    // restart.
    agent::Conn conn;
    auto body = agent::Conn::exchange(conn, app.port(), app.path(), {}, kInit);
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_NE(body->find("\"id\":7"), std::string::npos);
    ASSERT_TRUE(conn.session);
    EXPECT_EQ(conn.init, std::string(kInit));

    auto note = agent::Conn::exchange(conn, app.port(), app.path(), {},
                                      R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    ASSERT_TRUE(note) << note.error().message;
    EXPECT_EQ(*note, "") << "202 has nothing to answer";

    auto list = agent::Conn::exchange(conn, app.port(), app.path(), {}, R"({"jsonrpc":"2.0","id":8,"method":"tools/list"})");
    ASSERT_TRUE(list) << list.error().message;
    EXPECT_NE(list->find("\"echo\""), std::string::npos);

    auto reqs = app.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_FALSE(reqs[0].header("Mcp-Session-Id")) << "initialize never carries a session";
    // The session goes with notifications too, not only with requests that expect an answer.
    EXPECT_EQ(reqs[1].header("Mcp-Session-Id"), conn.session);
    EXPECT_EQ(reqs[2].header("Mcp-Session-Id"), conn.session);

    // A second initialize still goes without the header, and takes the new session.
    const auto old = conn.session;
    // Sending the old session along would tie a fresh start to a session that is about to be
    // replaced.
    ASSERT_TRUE(agent::Conn::exchange(conn, app.port(), app.path(), {}, kInit));
    EXPECT_FALSE(app.requests().back().header("Mcp-Session-Id"));
    EXPECT_NE(conn.session, old);
}

TEST(AgentExchange, AfterARestartTheStoredInitializeIsSentOnceMoreAndTheRequestRepeated) {
    test::FakeAgentApp app;
    agent::Conn conn;
    agent::Headers headers = {{"X-Cloud-Lead", "L"}};
    ASSERT_TRUE(agent::Conn::exchange(conn, app.port(), app.path(), headers, kInit));
    const auto first_session = conn.session;
    // The app no longer knows the session that conn still holds, so the next request is answered
    // with 404.
    app.restart();

    auto body = agent::Conn::exchange(conn, app.port(), app.path(), headers,
                                      R"({"jsonrpc":"2.0","id":9,"method":"tools/list"})");
    // The client sees only the answer to its own request; the answer to the repeated initialize
    // stays inside exchange.
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_NE(body->find("\"tools\""), std::string::npos);
    EXPECT_NE(conn.session, first_session);

    auto reqs = app.requests();
    ASSERT_EQ(reqs.size(), 4u);  // initialize, 404'd request, re-initialize, repeat
    // The stored text is sent again with its id 7 replaced by "cloud-reinit", while the other
    // members and their order stay as they were.
    EXPECT_EQ(reqs[2].body,
              R"({"jsonrpc":"2.0","id":"cloud-reinit","method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
    EXPECT_FALSE(reqs[2].header("Mcp-Session-Id"));
    // The caller's headers must go with the new initialize as well, or the new session would be
    // opened without the Lead token.
    EXPECT_EQ(reqs[2].header("X-Cloud-Lead"), "L");
    EXPECT_EQ(reqs[3].body, R"({"jsonrpc":"2.0","id":9,"method":"tools/list"})");
    EXPECT_EQ(reqs[3].header("Mcp-Session-Id"), conn.session);
}

TEST(AgentExchange, StatusMappingAndASecond404) {
    // Counts the requests and picks the answer for each, so it goes back to 0 whenever the list is
    // replaced, and the list needs one entry for each expected request.
    int calls = 0;
    std::vector<std::string> answers;
    ScriptServer server([&](const test::HttpRequest&) { return answers[static_cast<size_t>(calls++)]; });
    agent::Conn conn;

    // Without a stored initialize a 404 is passed on as its body.
    answers = {ScriptServer::response(404, R"({"error":"gone"})")};
    auto r = agent::Conn::exchange(conn, server.port(), "/", {}, R"({"id":1,"method":"x"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, R"({"error":"gone"})");

    calls = 0;
    // Only the status reaches the caller; the body "oops" is dropped.
    answers = {ScriptServer::response(500, "oops")};
    EXPECT_EQ(agent::Conn::exchange(conn, server.port(), "/", {}, "{}").error().message,
              "the app answered HTTP 500");

    // Re-initialisation happens once: a second 404 is the answer.
    calls = 0;
    answers = {ScriptServer::response(200, "{}", {{"Mcp-Session-Id", "aa"}}),
               ScriptServer::response(404, R"({"e":1})"),
               ScriptServer::response(200, "{}", {{"Mcp-Session-Id", "bb"}}),
               ScriptServer::response(404, R"({"e":2})")};
    ASSERT_TRUE(agent::Conn::exchange(conn, server.port(), "/", {}, kInit));
    r = agent::Conn::exchange(conn, server.port(), "/", {}, R"({"id":2,"method":"tools/list"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, R"({"e":2})");
    // Four requests in all: the initialize, the request with its 404, the second initialize, and
    // the repeat with its 404. A fifth would mean that it tries again without end.
    EXPECT_EQ(calls, 4);
    // The new session is kept even though the repeated request failed.
    EXPECT_EQ(conn.session, "bb");
}

TEST(AgentExchange, AnUnreadableStoredInitializeGivesTheParserMessage) {
    ScriptServer server([](const test::HttpRequest&) { return ScriptServer::response(404, "{}"); });
    agent::Conn conn;
    // Set by hand to get a text that cannot be parsed. The 404 makes exchange read it in order to
    // change its id, and the parser's own message becomes the error.
    conn.init = "{broken";
    auto r = agent::Conn::exchange(conn, server.port(), "/", {}, R"({"id":1,"method":"tools/list"})");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("parse error"), std::string::npos) << r.error().message;
}

// --- the bridge ------------------------------------------------------------------

std::string run_bridge(const std::string& input, const std::optional<fs::path>& config = std::nullopt) {
    std::FILE* in = std::tmpfile();
    std::FILE* out = std::tmpfile();
    std::fwrite(input.data(), 1, input.size(), in);
    // Writing leaves the position at the end, so without this the bridge would meet an empty
    // input. The same holds for out below.
    std::rewind(in);
    EXPECT_EQ(agent::bridge(in, out, config), 0);
    std::rewind(out);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) text.append(buf, n);
    std::fclose(in);
    std::fclose(out);
    return text;
}

TEST_F(AgentTest, BridgeWithTheAppClosedAnswersRequestsOnlyWithTheSentence) {
    // Eight lines go in and three answers come out. Having an id is what counts, so an id of null
    // is answered, while the notification, the blank lines, the array and the text that is not
    // JSON get nothing. A carriage return before the line break does no harm.
    const std::string out = run_bridge(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})" "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
        "   \n\n"
        R"({"jsonrpc":"2.0","id":null,"method":"tools/list"})" "\r\n"
        R"([{"jsonrpc":"2.0","id":3,"method":"ping"}])" "\n"
        "not json\n"
        R"({"jsonrpc":"2.0","id":"x","method":"ping"})");  // last line without a line break
    EXPECT_EQ(out,
              R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"Corvex Code is not running. Open it, then try again."}})" "\n"
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Corvex Code is not running. Open it, then try again."}})" "\n"
              R"({"jsonrpc":"2.0","id":"x","error":{"code":-32000,"message":"Corvex Code is not running. Open it, then try again."}})" "\n");
}

TEST_F(AgentTest, BridgeSurvivesADeeplyNestedIdAndGoesOn) {
    // 60,000 levels would exhaust the stack of code that calls itself once per level. The short
    // second message shows that the bridge is still running afterwards.
    const std::string deep = test::nested_arrays(60'000);
    const std::string out = run_bridge(R"({"jsonrpc":"2.0","id":)" + deep + R"(,"method":"ping"})" "\n"
                                       R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n");
    // Each line is answered, its id given back as the client wrote it.
    const std::string error = R"(,"error":{"code":-32000,"message":"Corvex Code is not running. Open it, then try again."}})";
    EXPECT_EQ(out, R"({"jsonrpc":"2.0","id":)" + deep + error + "\n" + R"({"jsonrpc":"2.0","id":2)" + error + "\n");
}

TEST_F(AgentTest, BridgeForwardsToTheRunningAppAndPassesAnswersOn) {
    test::FakeAgentApp app;
    app.write_endpoint(app_data());
    const std::string out = run_bridge(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})" "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"secret"}})" "\n");
    const auto lines = [&] {
        std::vector<std::string> v;
        size_t pos = 0;
        while (pos < out.size()) {
            auto nl = out.find('\n', pos);
            v.push_back(out.substr(pos, nl - pos));
            pos = nl + 1;
        }
        return v;
    }();
    // Three messages give two lines: the notification is forwarded, but its empty answer must not
    // turn into an empty line.
    ASSERT_EQ(lines.size(), 2u) << out;
    EXPECT_NE(lines[0].find(R"("serverInfo")"), std::string::npos);
    EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"Outside agents may not call secret."}})");
    auto reqs = app.requests();
    ASSERT_EQ(reqs.size(), 3u);
    // The session was opened by the first line, so one connection state serves the whole run of
    // the bridge.
    EXPECT_TRUE(reqs[2].header("Mcp-Session-Id"));
}

TEST_F(AgentTest, BridgeWritesAnAnswerWithATrailingBreakOnceAndReportsHttpFailures) {
    std::string answer = ScriptServer::response(200, "{\"a\":1}\n\n");
    ScriptServer server([&](const test::HttpRequest&) { return answer; });
    // The pid is left out, as port and path are enough to reach the app.
    test::write_file(app_data() / "agent-endpoint.json",
                     fmt::format(R"({{"port":{},"path":"/agent/t"}})", server.port()));
    EXPECT_EQ(run_bridge("{\"id\":1}\n"), "{\"a\":1}\n");
    answer = ScriptServer::response(503, "");
    // The same failure hits both lines, but only the first has an id to answer to; the
    // notification's failure is not reported.
    EXPECT_EQ(run_bridge("{\"id\":1}\n{\"method\":\"n\"}\n"),
              R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"the app answered HTTP 503"}})" "\n");
}

TEST_F(AgentTest, BridgeWritesOneLinePerMessageAndEchoesIdsAsWritten) {
    // An app answer laid out over several lines still takes exactly one line.
    std::string answer = ScriptServer::response(
        200, "{\n  \"jsonrpc\": \"2.0\",\n  \"id\": 123456789012345678901234567890,\n"
             "  \"result\": {\"text\": \"a  b\"}\n}\n");
    ScriptServer server([&](const test::HttpRequest&) { return answer; });
    test::write_file(app_data() / "agent-endpoint.json",
                     fmt::format(R"({{"port":{},"path":"/agent/t"}})", server.port()));
    // Blanks between the members go, while the two blanks inside the string stay. The id has 30
    // digits, too many for a 64-bit integer or an exact double, so it must be carried over as
    // text.
    EXPECT_EQ(run_bridge("{\"id\":123456789012345678901234567890}\n"),
              R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"result":{"text":"a  b"}})" "\n");

    // The bridge's own answers give the id back exactly as the request wrote it.
    answer = ScriptServer::response(503, "");
    // 1e2 must not come back as 100. Only blanks may change, as in the third id, where "[1, 2]"
    // becomes "[1,2]".
    EXPECT_EQ(run_bridge("{\"id\":123456789012345678901234567890}\n"
                         "{\"id\": 1e2, \"method\": \"ping\"}\n"
                         "{\"id\": {\"a\": [1, 2]}}\n"),
              R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"error":{"code":-32000,"message":"the app answered HTTP 503"}})" "\n"
              R"({"jsonrpc":"2.0","id":1e2,"error":{"code":-32000,"message":"the app answered HTTP 503"}})" "\n"
              R"({"jsonrpc":"2.0","id":{"a":[1,2]},"error":{"code":-32000,"message":"the app answered HTTP 503"}})" "\n");
}

TEST_F(AgentTest, BridgeStopsAtALineThatIsNotUtf8) {
    // The good line before the bad one is answered, the one after it is not even read as a
    // request, and the bridge still returns 0.
    EXPECT_EQ(run_bridge("{\"id\":1}\n\xff\xfe\n{\"id\":2}\n"),
              R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"Corvex Code is not running. Open it, then try again."}})" "\n");
}

// A line the app cannot read (a NUL in it) is forwarded, and the app's
// JSON-RPC error for it reaches the client; other refusals stay failures.
TEST_F(AgentTest, BridgePassesOnTheAppsErrorForALineItCannotRead) {
    const std::string parse_error = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})";
    std::string answer = ScriptServer::response(400, parse_error);
    ScriptServer server([&](const test::HttpRequest&) { return answer; });
    test::write_file(app_data() / "agent-endpoint.json",
                     fmt::format(R"({{"port":{},"path":"/agent/t"}})", server.port()));
    // The NUL is added as a single character, because inside the literal it would end the string
    // and never reach the bridge.
    const std::string nul_line = std::string(R"({"jsonrpc":"2.0","id":4,"method":"ping"})") + '\0';
    EXPECT_EQ(run_bridge(nul_line + "\n"), parse_error + "\n");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body, nul_line);

    // The status is the same 400, but this body is no JSON-RPC error, so the bridge writes its own
    // with the request's id.
    answer = ScriptServer::response(400, "no");
    EXPECT_EQ(run_bridge("{\"id\":1}\n"),
              R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"the app answered HTTP 400"}})" "\n");
}

// A line longer than the app reads is never forwarded nor held: a request
// gets "too large" with its id (wherever the id stands), anything else
// nothing, and the lines after it are served as usual.
TEST_F(AgentTest, BridgeAnswersAnOverlongRequestTooLargeWithoutForwardingIt) {
    ScriptServer server([](const test::HttpRequest&) { return ScriptServer::response(200, R"({"ok":1})"); });
    test::write_file(app_data() / "agent-endpoint.json",
                     fmt::format(R"({{"port":{},"path":"/agent/t"}})", server.port()));
    // The filler alone is as long as the limit, so any line around it is over the limit.
    const std::string big(agent::kBridgeLineMax, 'v');
    const std::string too_large = R"(,"error":{"code":-32000,"message":")" +
                                  std::string(agent::kLineTooLargeSentence) + R"("}})";
    struct Case {
        std::string line;
        std::string said;  // the bridge's line for it, if any
    };
    const std::vector<Case> cases = {
        {R"({"jsonrpc":"2.0","id":7,"params":{"text":")" + big + R"("}})",
         R"({"jsonrpc":"2.0","id":7)" + too_large + "\n"},
        // The id after the long member, written with escapes and nested
        // braces and quotes in the text before it.
        {R"({"params":{"a":["}\"{",")" + big + R"("]},"\u0069d": "x-1" })",
         R"({"jsonrpc":"2.0","id":"x-1")" + too_large + "\n"},
        {R"({"id":1,"id":{"k": [2, 3]},"p":")" + big + R"("})",
         R"({"jsonrpc":"2.0","id":{"k":[2,3]})" + too_large + "\n"},
        {R"({"jsonrpc":"2.0","method":"notifications/x","params":")" + big + R"("})", ""},
        {R"([{"id":1,"p":")" + big + R"("}])", ""},
        {R"({"id":2,"p":")" + big, ""},  // never closed
        {R"({"params":{"id":3,"p":")" + big + R"("}})", ""},  // not a top-level id
    };
    for (const auto& c : cases) {
        // The short second line shows that the bridge finds the start of the next line after
        // skipping the long one.
        const std::string out = run_bridge(c.line + "\n" + "{\"id\":9}\n");
        EXPECT_EQ(out, c.said + R"({"ok":1})" "\n") << c.line.substr(0, 40);
    }
    for (const auto& r : server.requests()) EXPECT_EQ(r.body, "{\"id\":9}");
    // One request per case, the short line each time, proves that no long line was sent.
    EXPECT_EQ(server.requests().size(), cases.size());

    // A line of exactly the limit is still forwarded.
    const std::string fits = R"({"id":5,"p":")" + std::string(agent::kBridgeLineMax - 15, 'v') + R"("})";
    ASSERT_EQ(fits.size(), agent::kBridgeLineMax);
    // The carriage return does not count towards the limit and is not forwarded, as the body's
    // size below shows.
    EXPECT_EQ(run_bridge(fits + "\r\n"), "{\"ok\":1}\n");
    EXPECT_EQ(server.requests().back().body.size(), agent::kBridgeLineMax);
}

// The end of an overlong line is read in pieces and still checked: one
// that is not UTF-8, even far past the limit, ends the bridge.
TEST_F(AgentTest, BridgeStopsAtAnOverlongLineThatIsNotUtf8) {
    // The extra 100,000 bytes put the stray byte more than one piece of 65,536 past the limit, so
    // it is found only if the skipped part is checked to its end.
    const std::string big(agent::kBridgeLineMax + 100000, 'v');
    const std::string error = R"(,"error":{"code":-32000,"message":")" + std::string(agent::kLineTooLargeSentence) + R"("}})";
    // A two-byte character cut across the reader's pieces is fine...
    std::string split = R"({"id":1,"p":")" + big;
    // Cutting one byte short of the limit plus 65,536 puts the first byte of "é" just before that
    // offset and the second just after it. A check that treats each piece alone would refuse this
    // valid text.
    split.resize(agent::kBridgeLineMax + 65536 - 1);
    split += "\u00e9\"}";
    EXPECT_EQ(run_bridge(split + "\n"), R"({"jsonrpc":"2.0","id":1)" + error + "\n");
    // ...a stray byte is not.
    EXPECT_EQ(run_bridge(R"({"id":1,"p":")" + big + "\xff\"}\n{\"id\":2}\n"), "");
}

TEST_F(AgentTest, BridgeConfigurationArgument) {
    using V = std::vector<std::string>;
    // The value is the argument after the first "--config", wherever that stands. A missing value
    // and the form with an equals sign both count as no configuration.
    EXPECT_EQ(agent::config_argument(V{"corvex", "mcp", "--config", "/a.json"}), fs::path("/a.json"));
    EXPECT_EQ(agent::config_argument(V{"corvex", "mcp", "--config"}), std::nullopt);
    EXPECT_EQ(agent::config_argument(V{"corvex", "--config", "/x", "mcp", "--config", "/y"}), fs::path("/x"));
    EXPECT_EQ(agent::config_argument(V{"corvex", "mcp", "--config=/a"}), std::nullopt);

    // A configuration without a usable "cloud" URL: every request is not running,
    // even when the endpoint file names a running app.
    test::FakeAgentApp app;
    app.write_endpoint(app_data());
    test::write_file(root() / "c.json", R"({"mcpServers":{"cloud":{"url":"http://localhost:1/x"}}})");
    // The configuration's address is refused because of "localhost", and the bridge does not fall
    // back on the endpoint file.
    EXPECT_EQ(run_bridge("{\"id\":1}\n", root() / "c.json"),
              R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"Corvex Code is not running. Open it, then try again."}})" "\n");

    // A usable one is followed, with its headers.
    test::write_file(root() / "c.json",
                     fmt::format(R"({{"mcpServers":{{"cloud":{{"url":"http://127.0.0.1:{}{}","headers":{{"X-WS-Session":"s1"}}}}}}}})",
                                 app.port(), app.path()));
    const std::string out = run_bridge(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})" "\n", root() / "c.json");
    EXPECT_NE(out.find("serverInfo"), std::string::npos) << out;
    EXPECT_EQ(app.requests().back().header("X-WS-Session"), "s1");
}

TEST_F(AgentTest, BridgeFollowsAnAppThatRestartedOnAnotherPort) {
    // Pipes take the place of run_bridge here, because the second message may be sent only after
    // the first app is gone and the new endpoint file is written.
    int to_bridge[2], from_bridge[2];
    ASSERT_EQ(::pipe(to_bridge), 0);
    ASSERT_EQ(::pipe(from_bridge), 0);
    std::FILE* in = ::fdopen(to_bridge[0], "r");
    std::FILE* out = ::fdopen(from_bridge[1], "w");
    std::FILE* reply = ::fdopen(from_bridge[0], "r");
    std::thread bridge([&] {
        agent::bridge(in, out, std::nullopt);
        // Closing the output lets a waiting reader see the end instead of hanging if the bridge
        // returns early.
        std::fclose(out);
    });
    // Sends one line and waits for one line back. The bridge has to flush after each answer, or
    // the read would wait for ever; for the same reason only requests may be asked, not
    // notifications.
    auto ask = [&](const std::string& line) {
        std::string l = line + "\n";
        EXPECT_EQ(::write(to_bridge[1], l.data(), l.size()), static_cast<ssize_t>(l.size()));
        char* buf = nullptr;
        size_t cap = 0;
        ssize_t n = ::getline(&buf, &cap, reply);
        std::string got = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
        // getline allocates the buffer itself, so it is freed here once the line has been copied.
        std::free(buf);
        return got;
    };

    auto first = std::make_unique<test::FakeAgentApp>();
    first->write_endpoint(app_data());
    EXPECT_NE(ask(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})").find("serverInfo"), std::string::npos);
    first.reset();  // the app closes...
    test::FakeAgentApp second;  // ...and opens again on another port
    second.write_endpoint(app_data());
    // The bridge must read the endpoint file again to find the new port, and it still holds a
    // session that the second app has never issued.
    const std::string answer = ask(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
    EXPECT_NE(answer.find(R"("tools")"), std::string::npos) << answer;
    auto reqs = second.requests();
    // The second app sees the request with the old session, the stored initialize under its own
    // id, and the request again.
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_NE(reqs[1].body.find("cloud-reinit"), std::string::npos);

    ::close(to_bridge[1]);
    // The bridge returns once the writing end of its input is closed, so join would wait for ever
    // without the line above. The input stream is closed only after that, while no thread uses it
    // any more.
    bridge.join();
    std::fclose(in);
    std::fclose(reply);
}

}  // namespace
}  // namespace corvex
