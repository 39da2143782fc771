/*
 * Checks the probe from plain text helpers up to readers that run on live child processes. The
 * first tests call pure functions on tables of inputs: filling in references, building the result
 * record with secrets masked, sorting JSON-RPC answers, cutting lines, and parsing or resolving
 * addresses. The ProbeReaders tests instead start small programs such as cat or sh, wrap the child
 * in a Peer or Http, and read its output through pipes under a deadline. Messages are compared
 * word for word, so rewording one in the probe means changing it here too.
 */
#include "plugins/probe.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "plugins/probe_http.hpp"
#include "support/fixtures.hpp"

namespace corvex::plugins {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(ProbeExpand, FillsInReferences) {
    const EnvMap map = {{"HOME", "/h"}, {"EMPTY", ""}, {"A", "1"}, {"AB", "2"}, {"odd name", "o"}};
    struct Case {
        const char* in;
        const char* out;
    };
    // A default applies when the variable is unset or empty, and is taken literally:
    // ${MISSING:-$HOME} gives the text $HOME. A bare name runs as far as it can, so $A_B looks up
    // A_B, which is unset, and gives nothing rather than 1_B. A dollar sign that starts no
    // reference, as in $1 or $-x, stays as written, and so does an unclosed brace.
    const Case cases[] = {
        {"${HOME}/x", "/h/x"},         {"${MISSING:-def}", "def"},   {"${EMPTY:-def}", "def"},
        {"${EMPTY}", ""},              {"${MISSING}", ""},           {"$HOME/x", "/h/x"},
        {"$AB", "2"},                  {"$A_B", ""},                 {"$1", "$1"},
        {"cost $", "cost $"},          {"${open", "${open"},         {"${}", ""},
        {"${odd name}", "o"},          {"${A:-$HOME}", "1"},         {"${MISSING:-$HOME}", "$HOME"},
        {"$-x", "$-x"},
    };
    for (const Case& c : cases) EXPECT_EQ(expand(c.in, map), c.out) << c.in;
    EXPECT_EQ(expand("${V}", {{"V", "$HOME"}, {"HOME", "/h"}}), "$HOME");  // never expanded twice
}

TEST(ProbeExpand, HttpTargets) {
    const EnvMap map = {{"T", "tok"}, {"NL", "a\nb"}, {"HOST", "h.example"}};
    // The fields are filled by position: the fourth is the address, the fifth the environment and
    // the sixth the headers. The cases below each change a copy of this valid entry in one place,
    // so one error at a time is tested.
    Entry e{"http", "", {}, "https://${HOST}/mcp", {}, {{"Authorization", "Bearer ${T}"}, {"X-Id", "$T"}}};
    auto t = expanded(e, map);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->url, "https://h.example/mcp");
    EXPECT_EQ(t->headers, (Pairs{{"Authorization", "Bearer tok"}, {"X-Id", "tok"}}));
    Entry bad_url = e;
    // NOPE is unset, so the address becomes empty; the check has to look at the filled-in text.
    bad_url.url = "${NOPE}";
    EXPECT_EQ(expanded(bad_url, map).error().message,
              "With its references filled in, the address is not an http:// or https:// address.");
    Entry multi = e;
    // The line break appears only once NL is filled in, so checking the header as written would
    // miss it.
    multi.headers = {{"X-Key", "${NL}"}};
    EXPECT_EQ(expanded(multi, map).error().message, "The header X-Key does not fit on one line.");
    Entry name = e;
    // A name with a dot is refused with the same sentence, although it holds no line break.
    name.headers = {{"X.Key", "v"}};
    EXPECT_EQ(expanded(name, map).error().message, "The header X.Key does not fit on one line.");
}

TEST(ProbeOutcome, RecordsAndMasks) {
    // A start set in the past gives a known minimum duration without sleeping.
    const auto started = Clock::now() - 1500ms;
    std::vector<std::string> names;
    for (int i = 0; i < 75; ++i) names.push_back("t" + std::to_string(i));
    Json ok = outcome(started, Json{{"name", "n"}, {"extra", 1}}, names);
    EXPECT_EQ(ok["ok"], true);
    EXPECT_EQ(ok["tools"], 75);
    // The list of names is cut at 60 while the tool count still says 75.
    EXPECT_EQ(ok["names"].size(), 60u);
    EXPECT_EQ(ok["server"], (Json{{"name", "n"}, {"version", nullptr}}));
    EXPECT_TRUE(ok["error"].is_null());
    EXPECT_GE(ok["ms"].get<std::uint64_t>(), 1500u);
    // The time is in milliseconds since the epoch; the same moment in seconds, around 1.7 billion,
    // would fail here.
    EXPECT_GT(ok["at"].get<std::uint64_t>(), 1'600'000'000'000u);
    std::vector<std::string> keys;
    for (const auto& [k, v] : ok.items()) keys.push_back(k);
    // The keys are not in alphabetical order, so this holds only while Json keeps insertion order.
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "tools", "names", "server", "error", "ms", "at"}));

    // SHORT and DB_PASSWORD both have seven characters, so only the variable's name decides that
    // hunter2 is hidden and 1234567 is not. From the X-Auth header, q7 must be masked without the
    // word Bearer before it.
    const Entry e{"stdio", "x", {}, "", {{"API_KEY", "${K}"}, {"SHORT", "1234567"}, {"DB_PASSWORD", "hunter2"}},
                  {{"X-Auth", "Bearer q7"}}};
    const EnvMap map = {{"K", "zq-MARKER-77"}};
    // A null server value still gives an object with a null name and version, whereas std::nullopt
    // further down gives a null server.
    Json bad = outcome(Clock::now(), Json(),
                       ToolList(std::unexpected(std::string(
                           "The server ended. It said: invalid key zq-MARKER-77 · 1234567 · hunter2 · token q7"))),
                       secrets_of(e, map));
    EXPECT_EQ(bad["ok"], false);
    EXPECT_TRUE(bad["tools"].is_null());
    EXPECT_EQ(bad["names"], Json::array());
    EXPECT_EQ(bad["server"], (Json{{"name", nullptr}, {"version", nullptr}}));
    // Short values of secret-named variables and headers are hidden too;
    // a short value of another name is not.
    EXPECT_EQ(bad["error"], "The server ended. It said: invalid key \u2022\u2022\u2022\u2022\u2022\u2022 · 1234567 · "
                            "\u2022\u2022\u2022\u2022\u2022\u2022 · token \u2022\u2022\u2022\u2022\u2022\u2022");
    // No secrets are passed here, so the token has to be recognised by its Bearer form alone.
    Json none = outcome(Clock::now(), std::nullopt, ToolList(std::unexpected(std::string("Authorization: Bearer abcdefgh"))));
    EXPECT_TRUE(none["server"].is_null());
    EXPECT_EQ(none["error"].get<std::string>().find("abcdefgh"), std::string::npos);
}

TEST(ProbeRpc, ErrorsAnswersAndPages) {
    struct Case {
        const char* answer;
        std::optional<std::string> error;
    };
    // An error member counts as an error even when it is null. Without a message, the member
    // itself is returned as JSON text, which is why the string nope keeps its quotes.
    const Case cases[] = {
        {R"({"id":1,"result":{}})", std::nullopt},
        {R"({"id":1,"error":{"code":1,"message":"bad"}})", "bad"},
        {R"({"id":1,"error":{"code":5}})", R"({"code":5})"},
        {R"({"id":1,"error":null})", "null"},
        {R"({"id":1,"error":7})", "7"},
        {R"({"id":1,"error":"nope"})", "\"nope\""},
    };
    for (const Case& c : cases) EXPECT_EQ(rpc_error(Json::parse(c.answer)), c.error) << c.answer;
    EXPECT_TRUE(answer_to("  {\"id\": 3}\r", 3));
    // The id must be the integer 3: neither the string nor 3.0 matches. Text that is not JSON is
    // passed over without an error.
    EXPECT_FALSE(answer_to("{\"id\": \"3\"}", 3));
    EXPECT_FALSE(answer_to("{\"id\": 3.0}", 3));
    EXPECT_FALSE(answer_to("{\"id\": 4}", 3));
    EXPECT_FALSE(answer_to("log line", 3));
    EXPECT_EQ(init_msg().dump(), R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                                 R"("capabilities":{},"clientInfo":{"name":"Corvex Code","version":"0.5.2"}}})");

    std::vector<std::string> asked;
    // Each page names a next cursor, so only the page limit ends the loop. With one tool per page,
    // 20 tools mean 20 requests. Their ids run from 2 to 21, since initialize uses 1, and the last
    // request carries c20 from the answer before it.
    auto endless = list_tools([&](const Json& request, std::uint64_t id) -> std::expected<Json, std::string> {
        asked.push_back(request.dump());
        Json result{{"tools", Json::array({Json{{"name", "t" + std::to_string(id)}}})},
                    {"nextCursor", "c" + std::to_string(id)}};
        return Json{{"id", id}, {"result", std::move(result)}};
    });
    ASSERT_TRUE(endless);
    EXPECT_EQ(endless->size(), 20u);
    EXPECT_EQ(asked.front(), R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})");
    EXPECT_EQ(asked.back(), R"({"jsonrpc":"2.0","id":21,"method":"tools/list","params":{"cursor":"c20"}})");
    auto failing = list_tools([](const Json&, std::uint64_t) -> std::expected<Json, std::string> {
        return Json{{"error", {{"message", "down"}}}};
    });
    EXPECT_EQ(failing.error(), "tools/list: down");
}

TEST(ProbeLines, ReadCapped) {
    struct Case {
        std::string input;
        std::size_t cap;
        std::vector<std::string> lines;
    };
    // The cap applies to each line by itself: with a cap of 3, abcdef gives abc, the rest up to
    // the line break is dropped, and xy starts afresh. A carriage return is kept and an unfinished
    // last line still counts, but empty input gives no line.
    const Case cases[] = {
        {"a\nb\r\n", 10, {"a", "b\r"}},
        {"abcdef\nxy", 3, {"abc", "xy"}},
        {"", 3, {}},
        {"\n\n", 3, {"", ""}},
        {"abc\n", 3, {"abc"}},
        {"abcd", 3, {"abc"}},
    };
    for (const Case& c : cases) EXPECT_EQ(read_capped(c.input, c.cap), c.lines) << c.input;
}

TEST(ProbeHttpText, QuotingStatusOriginsAndEndpoints) {
    EXPECT_EQ(curl_q("a\"b\\c\td\ne\rf"), "\"a\\\"b\\\\c\\td\\ne\\rf\"");
    // An unescaped line break would end the value and let the rest be read as a separate curl
    // option.
    EXPECT_EQ(curl_q("x\nurl = \"file:///etc/passwd\""), "\"x\\nurl = \\\"file:///etc/passwd\\\"\"");
    EXPECT_EQ(status_text(401), "The server refused the sign-in (HTTP 401).");
    EXPECT_EQ(status_text(403), "The server refused the sign-in (HTTP 403).");
    EXPECT_EQ(status_text(404), "Nothing answers at this address (HTTP 404).");
    EXPECT_EQ(status_text(405), "The address does not take MCP requests (HTTP 405).");
    EXPECT_EQ(status_text(302), "The server answered HTTP 302.");

    struct O {
        const char* url;
        std::optional<Origin> origin;
    };
    // Scheme and host are lowercased, a final dot and the user part are dropped, and a missing or
    // empty port becomes 443 or 80. Inputs that could be read in two ways, such as two @ signs or
    // a backslash, give no origin.
    const O origins[] = {
        {"HTTPS://Ex.COM./x", Origin{"https", "ex.com", 443}},
        {"http://u:p@h:8080?q", Origin{"http", "h", 8080}},
        {"http://h:/x", Origin{"http", "h", 80}},
        {"http://[::1]:99/", Origin{"http", "[::1]", 99}},
        {"http://[::1/", std::nullopt},
        {"http://a@b@h/", std::nullopt},
        {"http://h\\x/", std::nullopt},
        {"http://h:70000/", std::nullopt},
        {"ftp://h/", std::nullopt},
        {"http://:80/", std::nullopt},
    };
    for (const O& o : origins) EXPECT_EQ(origin(o.url), o.origin) << o.url;

    struct R {
        const char* stream;
        const char* endpoint;
        const char* out;
    };
    // A relative endpoint replaces what follows the last slash of the stream's path, after its
    // query and fragment are removed: /a/sse?k=v#f with messages gives /a/messages. A leading //
    // keeps only the scheme. Text before :// that contains a space is treated as a relative path.
    const R resolved[] = {
        {"http://h:1/sse", "/messages?session_id=x", "http://h:1/messages?session_id=x"},
        {"http://h/a/sse", "messages?x=1", "http://h/a/messages?x=1"},
        {"http://h", "messages?x=1", "http://h/messages?x=1"},
        {"http://h/a/sse?k=v#f", " messages ", "http://h/a/messages"},
        {"https://h/sse", "//other/m", "https://other/m"},
        {"http://h/sse", "https://h/m", "https://h/m"},
        {"http://h/sse", "1x://y", "1x://y"},
        {"http://h/sse", "a b://y", "http://h/a b://y"},
    };
    for (const R& r : resolved) EXPECT_EQ(resolve_endpoint(r.stream, r.endpoint), r.out) << r.endpoint;
}

// The head and event readers read curl's output: here a file through cat.
class ProbeReaders : public test::TempHomeTest {
protected:
    Http over(const std::string& text) {
        // The counter gives each call its own file, so one test can hold several readers at once.
        const fs::path f = root() / ("out" + std::to_string(m_n++));
        test::write_file(f, text);
        process::Command cmd("/bin/cat", {f.string()});
        cmd.out = process::Stdio::pipe();
        cmd.err = process::Stdio::pipe();
        return Http{Peer(std::move(*process::Child::start(std::move(cmd))), Peer::ErrKeep::Head)};
    }
    Clock::time_point soon() const { return Clock::now() + 5s; }

private:
    int m_n = 0;
};

TEST_F(ProbeReaders, HeadsAfterInterimAnswers) {
    // The 100 answer is skipped along with its X-Old header. In the final head, names are
    // lowercased, values trimmed, the line without a colon ignored, and the later of two equal
    // names wins.
    Http a = over("HTTP/1.1 100 Continue\r\nX-Old: 1\r\n\r\nHTTP/1.1 200 OK\r\nContent-Type:  text/plain \r\nNo colon\r\n"
                  "X-A: 1\r\nx-a: 2\r\n\r\nbody");
    auto head = http_head(a, soon());
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->headers, (std::map<std::string, std::string>{{"content-type", "text/plain"}, {"x-a", "2"}}));
    std::string many = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 201; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
    Http b = over(many + "\r\n");
    EXPECT_EQ(http_head(b, soon()).error().message, "The server sent too many headers.");
    // The blank line that ends a head never comes, so a status line alone is not an answer.
    Http c = over("HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(http_head(c, soon()).error().message, "The server did not answer.");
    // curl's own words once it ended: its time limit is said as ours.
    const std::pair<const char*, const char*> said[] = {
        {"curl: (28) Operation timed out after 1001 milliseconds with 0 bytes received", "The server did not answer in time."},
        {"curl: (6) Could not resolve host: nowhere.invalid", "(6) Could not resolve host: nowhere.invalid"},
    };
    for (const auto& [err, sentence] : said) {
        // The text sits inside single quotes for the shell, so a message added to the table must
        // not contain one.
        process::Command cmd("/bin/sh", {"-c", std::string("echo '") + err + "' >&2; exit 1"});
        cmd.out = process::Stdio::pipe();
        cmd.err = process::Stdio::pipe();
        Http h{Peer(std::move(*process::Child::start(std::move(cmd))), Peer::ErrKeep::Head)};
        EXPECT_EQ(http_head(h, soon()).error().message, sentence);
    }
    // A five-digit status is not accepted as the answer; reading goes on to the next head.
    Http d = over("HTTP/2 99999 Odd\r\n\r\nHTTP/2 204\r\n\r\n");
    EXPECT_EQ(http_head(d, soon())->status, 204);
}

TEST_F(ProbeReaders, EventsOfAStream) {
    // The last event passes 4 MiB in lines of 1,000,000 bytes.
    std::string big;
    // Four lines stay below 4,194,304 bytes and the fifth crosses it, so the limit is on the
    // joined event.
    for (int i = 0; i < 5; ++i) big += "data: " + std::string(1'000'000, 'x') + "\n";
    // Blocks without data give no event, and the name empty does not carry over: the next event
    // falls back to message. Only one space after the colon is removed, which leaves the one
    // before two.
    Http s = over(": ping\n\nevent: endpoint\ndata: /m\r\n\nevent: empty\n\ndata:  two\ndata:lines\nid: 3\n\n" + big +
                  "\n");
    auto e1 = next_event(s, soon());
    ASSERT_TRUE(e1);
    EXPECT_EQ(e1->name, "endpoint");
    EXPECT_EQ(e1->data, "/m");
    auto e2 = next_event(s, soon());
    ASSERT_TRUE(e2);
    EXPECT_EQ(e2->name, "message");
    EXPECT_EQ(e2->data, " two\nlines");
    EXPECT_FALSE(next_event(s, soon()));
}

TEST_F(ProbeReaders, TheErrorTailKeepsThreeShortLines) {
    // Ten lines, blank ones among them, one of 5000 characters: the last
    // three non-blank lines are kept, each cut to 300 characters.
    const std::string script =
        "for i in 1 2 3 4 5 6 7; do echo \"line $i\" >&2; done; echo '   ' >&2; "
        "head -c 5000 /dev/zero | tr '\\0' 'w' >&2; echo >&2; echo ' last ' >&2";
    process::Command cmd("/bin/sh", {"-c", script});
    cmd.out = process::Stdio::pipe();
    cmd.err = process::Stdio::pipe();
    Peer peer(std::move(*process::Child::start(std::move(cmd))), Peer::ErrKeep::Tail);
    bool ended = false;
    EXPECT_FALSE(peer.next_line(soon(), ended));
    EXPECT_TRUE(ended);
    peer.stop_now();
    EXPECT_EQ(peer.errors(), "line 7 \u00b7 " + std::string(300, 'w') + " \u00b7 last");
}

TEST_F(ProbeReaders, AProgramThatIsGoneClosedItsInput) {
    // This program exits without reading its input. Waiting for the end of its output first makes
    // sure it is gone before the write.
    process::Command cmd("/bin/true");
    cmd.in = process::Stdio::pipe();
    cmd.out = process::Stdio::pipe();
    Peer peer(std::move(*process::Child::start(std::move(cmd))), Peer::ErrKeep::Tail);
    bool ended = false;
    (void)peer.next_line(soon(), ended);
    ASSERT_TRUE(ended);
    // A large write meets the closed pipe: an error, never a SIGPIPE.
    auto written = peer.write_line(std::string(1 << 20, 'x'));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "The server closed its input.");
}

}  // namespace
}  // namespace corvex::plugins
