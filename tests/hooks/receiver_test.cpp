/*
 * Starts the real hook receiver on loopback and checks what a client sees: the status and body of
 * the answer, and what reaches the app. Requests go out through the curl program, or over plain
 * sockets where the exact bytes or the life of the connection matter. The fixture's recording host
 * collects emitted events, and handlers put into Links stand in for the app's own. Since a hook is
 * answered after its event is emitted, tests read the events as soon as the answer is in. The last
 * tests call the backoff, Host name, token and ping helpers directly, with no receiver.
 */
#include "hooks/receiver.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/wiring.hpp"
#include "logbook/logbook.hpp"
#include "orchestrator/caller.hpp"
#include "orchestrator/endpoint.hpp"
#include "base/random_token.hpp"
#include "base/text.hpp"
#include "hooks/hooks.hpp"
#include "platform/off_main.hpp"
#include "support/event_host.hpp"
#include "support/fixtures.hpp"

namespace corvex::hooks {
namespace {

using namespace std::chrono_literals;

// Status 0 stands for no HTTP answer: curl could not be run, ran out of time or never got a status
// line.
struct Reply {
    int status = 0;
    std::string body;
};

// One request by the real curl; the body given on standard input.
Reply curl(std::uint16_t port, const std::string& target, std::vector<std::string> extra,
           std::optional<std::string> body = std::nullopt) {
    // The status is written after the body on a line of its own, so one output stream carries
    // both. The limit of 20 s is below the 30 s given to the process, so curl normally gives up by
    // itself first.
    std::vector<std::string> args{"-s", "-o", "-", "-w", "\n%{http_code}", "-m", "20"};
    args.insert(args.end(), extra.begin(), extra.end());
    if (body) {
        // Sends the body byte for byte from standard input, where plain --data would strip line
        // breaks when reading a file. It also turns the request into a POST unless `extra` names
        // another method.
        args.push_back("--data-binary");
        args.push_back("@-");
    }
    // curl takes its Host header from this address, so a request names a loopback host unless
    // `extra` gives a Host of its own.
    args.push_back("http://127.0.0.1:" + std::to_string(port) + target);
    process::Command c("curl", args);
    off_main::Options o;
    if (body) o.input = *body;
    auto out = off_main::output_within(std::move(c), 30s, o);
    if (!out) return {};
    // The last line feed is the one written before the status, so a body with line feeds of its
    // own stays whole. For the output "a\nb\n204" the body is "a\nb" and the status 204.
    const std::size_t nl = out->out.rfind('\n');
    Reply r;
    r.status = std::atoi(out->out.c_str() + nl + 1);
    r.body = out->out.substr(0, nl);
    return r;
}

// Runs one receiver per test in a temporary home. A test calls any_origin() first if it needs it,
// then start_with() or start_links(); `token` and `port` are empty and 0 until then, so request
// paths must be built afterwards.
class Receiver : public test::TempHomeTest {
protected:
    // The app's links, with the members `own` gives in their place.
    void start_with(http::Limits limits = {}, Links own = {}) {
        // Starting from the app's own links keeps the real wiring for whatever a test does not
        // replace; an empty member in `own` means keep, so a link cannot be removed this way.
        // Tests that want links missing call start_links().
        Links links = app::hook_links();
        if (own.shell_hook_wanted) links.shell_hook_wanted = std::move(own.shell_hook_wanted);
        if (own.shell_hook) links.shell_hook = std::move(own.shell_hook);
        if (own.overlap) links.overlap = std::move(own.overlap);
        if (own.queen_permit) links.queen_permit = std::move(own.queen_permit);
        if (own.driver_running) links.driver_running = std::move(own.driver_running);
        // Read here once, so any_origin() has no effect on a receiver that is already running, nor
        // on one started through start_links() directly.
        if (m_any_origin) links.hook_origin = [](const http::Request&, const std::string&, const Json&) { return true; };
        start_links(std::move(links), limits);
    }
    // For the tests of what a post carries: every poster counts as the
    // session it names (the origin check has a test of its own).
    void any_origin() { m_any_origin = true; }
    void start_links(Links links, http::Limits limits = {}) {
        auto started = start(&host, kAgentToken, std::move(links), 0, limits);
        // A failed ASSERT leaves just this helper, not the test that called it; `token` and `port`
        // then keep their initial values.
        ASSERT_TRUE(started) << started.error().message;
        token = started->hook_token;
        port = started->port;
    }
    // Builds a new list on each call, in the order the events were emitted, and leaves out events
    // of other names. Two calls may therefore differ if a post came in between.
    std::vector<Json> agent_events() const {
        std::vector<Json> out;
        for (const auto& e : host.events())
            if (e.name == "agent-event") out.push_back(e.payload);
        return out;
    }

    // The token for the /agent/ route, fixed by the test. The hook token comes back from start()
    // instead, and neither opens the other's route.
    static constexpr const char* kAgentToken = "0123456789abcdef0123456789abcdef";
    bool m_any_origin = false;
    // Stands in for the app's window side: it records what is emitted, and agent_events() reads it
    // back.
    test::EventHost host;
    std::string token;
    std::uint16_t port = 0;
};

TEST_F(Receiver, HookRequestsByTable) {
    any_origin();
    start_with();
    const std::string prompt = R"({"hook_event_name":"UserPromptSubmit","prompt":"hi"})";
    // 5 MiB of text, so a body cut at 4 MiB ends inside the prompt string, without its closing
    // quote and brace. It no longer parses as JSON, which is why its row expects 204 but no event.
    const std::string big = "{\"hook_event_name\":\"UserPromptSubmit\",\"prompt\":\"" + std::string(5u << 20, 'x') + "\"}";
    const std::vector<std::string> session{"-H", "X-WS-Session: s1"};
    struct Case {
        const char* what;
        std::string target;
        std::vector<std::string> extra;
        std::optional<std::string> body;
        int status;
        bool emitted;
    };
    // A 204 alone does not prove that an event was taken: the cut body and the trailing text get
    // the same answer as a good post. `emitted` tells them apart. The paths use `token`, so the
    // table has to come after start_with().
    const std::vector<Case> cases{
        {"plain post", "/hook/" + token, session, prompt, 204, true},
        {"query string", "/hook/" + token + "?a=1", session, prompt, 404, false},
        {"trailing slash", "/hook/" + token + "/", session, prompt, 404, false},
        {"wrong token", "/hook/" + std::string(32, 'a'), session, prompt, 404, false},
        {"the remote token", "/hook/" + remote_token(), session, prompt, 204, true},
        {"GET with a body", "/hook/" + token, {"-X", "GET", "-H", "X-WS-Session: s1"}, prompt, 204, true},
        {"100-continue", "/hook/" + token, {"-H", "Expect: 100-continue", "-H", "X-WS-Session: s1"}, prompt, 204, true},
        {"chunked", "/hook/" + token, {"-H", "Transfer-Encoding: chunked", "-H", "X-WS-Session: s1"}, prompt, 204, true},
        {"5 MiB cut at 4 MiB", "/hook/" + token, session, big, 204, false},
        {"object and trailing text", "/hook/" + token, session, prompt + " x", 204, false},
        {"foreign Host", "/hook/" + token, {"-H", "Host: evil.example:" + std::to_string(port)}, prompt, 403, false},
        {"localhost Host", "/hook/" + token, {"-H", "Host: LocalHost:1", "-H", "X-WS-Session: s1"}, prompt, 204, true},
        {"endless head", "/hook/" + token, {"-H", "X-Long: " + std::string(20000, 'h')}, prompt, 431, false},
    };
    // A running total over the rows, since the host keeps all events. It is 1 after the plain
    // post, stays 1 through the three 404 rows, becomes 2 with the remote token and ends at 6. A
    // row that emits wrongly is thus caught at that row.
    std::size_t expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Reply r = curl(port, c.target, c.extra, c.body);
        EXPECT_EQ(r.status, c.status);
        if (c.emitted) ++expected;
        // The hook is answered after its event is emitted.
        EXPECT_EQ(agent_events().size(), expected);
    }
    for (const auto& e : agent_events()) EXPECT_EQ(e["ws_session"], "s1");
}

// Sends `bytes` over a plain connection, keeps it open for writing, and
// gives the status of the answer (0 when none came within 20 s).
int raw_status(std::uint16_t port, const std::string& bytes) {
    // Written by hand because curl would not send malformed heads, bare line feeds or
    // contradicting lengths. The connection is not shut down after sending, so the receiver must
    // find the end of the request from its framing and not from a closed stream.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    timeval wait{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
        char buf[4096];
        // Reads until the status line is whole, as it may arrive in pieces. A close, an error or
        // 20 s without data ends the loop, and the check below then decides on what came.
        while (answer.find("\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            answer.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    // "HTTP/1.1 " takes 9 characters and the status 3 more, hence at least 12 characters and the
    // number at offset 9. Answers start with HTTP/1.1 even where the request said HTTP/1.0.
    if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
    return std::atoi(answer.c_str() + 9);
}

TEST_F(Receiver, RawRequestsByTable) {
    any_origin();
    start_with();
    const std::string hook = "/hook/" + token;
    // This text is 26 bytes long, which the chunked rows below write as 1a in hexadecimal and the
    // Content-Length list row as 26. Changing the text means changing those numbers too, or the
    // rows would fail for the wrong reason.
    const std::string body = R"({"hook_event_name":"Stop"})";
    // Ends with its own CRLF, so rows add one more to close the head. The row of bare line feeds
    // cuts those last two characters off and puts line feeds in their place.
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    struct Case {
        const char* what;
        std::string bytes;
        int status;
    };
    // Rows with 400 are requests whose head or framing cannot be relied on, 505 an HTTP version
    // not spoken, 501 a coding not decoded, and 404 a path refused before the body matters. The
    // two long rows arrive complete, so they show that the limit on a line holds even when nothing
    // more has to be read.
    const std::vector<Case> cases{
        {"a whole request", "POST " + hook + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + length + "\r\n" + body, 204},
        {"HTTP/1.0", "POST " + hook + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + length + "\r\n" + body, 204},
        {"two Host headers",
         "POST " + hook + " HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: localhost\r\n" + length + "\r\n" + body, 400},
        {"an unknown version", "POST " + hook + " HTTP/1.7\r\nHost: 127.0.0.1\r\n" + length + "\r\n" + body, 505},
        {"version 2", "POST " + hook + " HTTP/2.0\r\nHost: 127.0.0.1\r\n" + length + "\r\n" + body, 505},
        {"bare line feeds", "POST " + hook + " HTTP/1.1\nHost: 127.0.0.1\n" + length.substr(0, length.size() - 2) +
                                "\n\n" + body,
         400},
        {"one bare line feed", "POST " + hook + " HTTP/1.1\r\nHost: 127.0.0.1\n" + length + "\r\n" + body, 400},
        {"a long chunk-size line in one read",
         "POST " + hook + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n1a;" +
             std::string(5000, 'e') + "\r\n" + body + "\r\n0\r\n\r\n",
         400},
        {"a long trailer in one read",
         "POST " + hook + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n1a\r\n" + body +
             "\r\n0\r\nX-T: " + std::string(5000, 't') + "\r\n\r\n",
         400},
        // Answered from the head: the announced body is never sent nor waited for.
        {"a wrong token", "POST /hook/" + std::string(token.size(), 'a') +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5000000\r\n\r\n",
         404},
        {"an unknown route", "POST /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n", 404},
        // RFC 9112 section 6.3: lengths that differ leave the framing unknown.
        {"two different Content-Length headers",
         "POST " + hook + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + length + "Content-Length: 5\r\n\r\n" + body, 400},
        {"a Content-Length list of two values",
         "POST " + hook + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 26, 5\r\n\r\n" + body, 400},
        {"the same Content-Length twice",
         "POST " + hook + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + length + length + "\r\n" + body, 204},
        // RFC 9112 section 6.1: the last coding of a request must be chunked.
        {"chunked, then gzip in a second Transfer-Encoding",
         "POST " + hook + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n1a\r\n" +
             body + "\r\n0\r\n\r\n",
         400},
        {"chunked, gzip", "POST " + hook + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n1a\r\n" +
                              body + "\r\n0\r\n\r\n",
         400},
        {"chunked twice", "POST " + hook + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n1a\r\n" +
                              body + "\r\n0\r\n\r\n",
         400},
        {"an empty Transfer-Encoding", "POST " + hook + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: \r\n" + length + "\r\n" + body,
         400},
        // A coding before chunked that the receiver does not decode (RFC 9112 section 6.1: 501).
        {"gzip, chunked", "POST " + hook + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n1a\r\n" +
                              body + "\r\n0\r\n\r\n",
         501},
        {"Chunked in its own case, empty list elements around it",
         "POST " + hook + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: , Chunked ,\r\n\r\n1a\r\n" + body + "\r\n0\r\n\r\n",
         204},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(raw_status(port, c.bytes), c.status);
    }
    // Only the whole, well-framed requests reached the app.
    EXPECT_EQ(agent_events().size(), 4u);
}

// A client that half-closes after its whole request (shutdown(SHUT_WR), as
// `nc -N` does) still reads its answer; the request reaches the app once.
TEST_F(Receiver, AClientThatHalfClosesAfterItsRequestGetsItsAnswer) {
    any_origin();
    start_with();
    const std::string body = R"({"hook_event_name":"Stop"})";
    // Both versions are needed because they differ in what may come before the final answer:
    // HTTP/1.1 allows an interim 100, HTTP/1.0 does not.
    for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
        SCOPED_TRACE(version);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        timeval wait{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        const std::string request = "POST /hook/" + token + " " + version + "\r\nHost: 127.0.0.1\r\nX-WS-Session: s1\r\n" +
                                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        // Closes the sending side only; from here the receiver sees the end of the stream while
        // this side can still read. Treating that end as a client gone away would lose the answer.
        ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
        std::string answer;
        char buf[4096];
        // Reads until the receiver closes, not just to the first line, so that an interim answer
        // and anything after the final one are seen as well.
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        // When the answer takes longer than the half-close grace (a loaded
        // machine), an HTTP/1.1 client is first asked whether it still reads;
        // an HTTP/1.0 one may never be sent that interim answer.
        constexpr std::string_view kInterim = "HTTP/1.1 100 Continue\r\n\r\n";
        // Removes one interim answer at most, and for HTTP/1.1 alone. A second one, or any sent to
        // the HTTP/1.0 client, stays in `answer` and fails the checks below.
        if (std::string_view(version) == "HTTP/1.1" && answer.starts_with(kInterim)) answer.erase(0, kInterim.size());
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 204")) << answer;
        EXPECT_EQ(answer.find(" 100 "), std::string::npos) << answer;
    }
    EXPECT_EQ(agent_events().size(), 2u);
}

TEST_F(Receiver, AHookWithoutASessionIsEmittedWithoutOne) {
    // Runs with the app's own origin check: a post that names no session has none to be checked
    // against, and is still taken.
    start_with();
    EXPECT_EQ(curl(port, "/hook/" + token, {}, R"({"hook_event_name":"Stop"})").status, 204);
    ASSERT_EQ(agent_events().size(), 1u);
    EXPECT_EQ(agent_events()[0]["ws_session"], "");
    EXPECT_FALSE(agent_events()[0]["raw"].contains("ws_session"));
}

// The session header is anyone's to write: an event counts for the session
// it names only when that session's own processes posted it (the test's
// curl is this process's child). Every other post is answered the same,
// reaches neither the page nor the turn review, and is logged.
TEST_F(Receiver, HookEventsCountOnlyFromTheSessionsOwnProcesses) {
    // A live process that is not this test's own, to own the session "theirs". The child becomes
    // sleep at once, or leaves through _exit, so it never runs the rest of the test or its
    // destructors.
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Ended however the test ends.
    struct Reap {
        pid_t pid;
        // A destructor, so that an ASSERT that leaves the test early still ends the child. Killing
        // comes before waiting, or the wait could last the full 60 s; the wait keeps no zombie
        // behind.
        ~Reap() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{other};
    caller::reset_for_tests();
    caller::init(home(), home() / "logbook");
    std::vector<std::string> reviewed;
    // Gives three kinds of owner: "mine" is this process, the parent of each curl; "theirs" is the
    // sleep process, which did not start any curl; any other name, here "nobody", has no process.
    Links links = queen::routes([other](const std::string& s) -> std::optional<caller::Pid> {
        if (s == "mine") return static_cast<caller::Pid>(::getpid());
        if (s == "theirs") return static_cast<caller::Pid>(other);
        return std::nullopt;
    });
    // Records which sessions reach the shell review. It is put in after routes() so that the real
    // origin check stays in place in front of it.
    links.shell_hook = [&](command::Host*, const Json& event, bool) { reviewed.push_back(event["ws_session"]); };
    start_links(std::move(links));
    const std::string end = R"({"hook_event_name":"SessionEnd","reason":"exit"})";
    const std::string bash = R"({"hook_event_name":"PreToolUse","tool_name":"Bash","cwd":"/tmp","tool_input":{"command":"ls"}})";
    // The order matters for the log checks below: "theirs" gives entries 0 and 1, "nobody" entries
    // 2 and 3, and "mine" none. Within a session the SessionEnd comes before the Bash post.
    for (const char* session : {"theirs", "nobody", "mine"}) {
        SCOPED_TRACE(session);
        const std::vector<std::string> h{"-H", std::string("X-WS-Session: ") + session};
        EXPECT_EQ(curl(port, "/hook/" + token, h, end).status, 204);
        EXPECT_EQ(curl(port, "/hook/" + token, h, bash).status, 204);
    }
    // Both posts of "mine" are shown, but its Bash post alone goes to the shell review, so
    // `reviewed` holds a single entry.
    ASSERT_EQ(agent_events().size(), 2u);
    for (const auto& e : agent_events()) EXPECT_EQ(e["ws_session"], "mine");
    EXPECT_EQ(reviewed, (std::vector<std::string>{"mine"}));
    std::vector<std::string> logged;
    // Collects the summaries from the .jsonl files without assuming their names. Empty lines are
    // skipped, since they would not parse as JSON.
    for (const auto& f : std::filesystem::directory_iterator(home() / "logbook"))
        if (f.path().extension() == ".jsonl") {
            const std::string month = test::read_file(f.path());
            for (const auto line : text::lines(month))
                if (!line.empty()) logged.push_back(Json::parse(line)["summary"]);
        }
    caller::reset_for_tests();
    // The poster is the curl, whose id the test does not know.
    const std::string theirs = "SessionEnd was not taken: This hook event names session theirs, but its process (";
    const std::string theirs_bash = "PreToolUse was not taken: This hook event names session theirs, but its process (";
    ASSERT_EQ(logged.size(), 4u);
    for (int i : {0, 1}) {
        EXPECT_TRUE(logged[i].starts_with(i == 0 ? theirs : theirs_bash) && logged[i].ends_with(") is not that session's."))
            << logged[i];
        // The process named in the message is the one that posted, not the one that owns the
        // session, so the id of sleep must not appear there.
        EXPECT_EQ(logged[i].find("(" + std::to_string(other) + ")"), std::string::npos);
    }
    EXPECT_EQ(logged[2], "SessionEnd was not taken: Session nobody has no live process on this computer.");
    EXPECT_EQ(logged[3], "PreToolUse was not taken: Session nobody has no live process on this computer.");
}

TEST_F(Receiver, ADriverSessionShowsOnlySubagentNotices) {
    any_origin();
    // Origin is waved through, so what holds back the prompt here is the driver check alone. The
    // post is still answered 204; the poster cannot tell that nothing was shown.
    start_with({}, {.driver_running = [](const std::string& s) { return s == "headless"; }});
    const std::vector<std::string> h{"-H", "X-WS-Session: headless"};
    EXPECT_EQ(curl(port, "/hook/" + token, h, R"({"hook_event_name":"UserPromptSubmit","prompt":"x"})").status, 204);
    EXPECT_EQ(curl(port, "/hook/" + token, h, R"({"hook_event_name":"SubagentStart"})").status, 204);
    ASSERT_EQ(agent_events().size(), 1u);
    EXPECT_EQ(agent_events()[0]["event"]["kind"], "subagent_start");
}

TEST_F(Receiver, OtherRoutes) {
    // No links at all, not even the app's, to see what each route answers without its handler:
    // /overlap/ lets the caller go on with 204, while /mcp/ and /permit/ say 503.
    start_links({});
    const Reply ping = curl(port, "/cloud-ping", {});
    EXPECT_EQ(ping.status, 200);
    EXPECT_EQ(ping.body.size(), 32u);
    // The ping path carries no token, so its answer must not hand one out. It must also stay the
    // same from call to call.
    EXPECT_NE(ping.body, token);
    EXPECT_NE(ping.body, remote_token());
    EXPECT_EQ(curl(port, "/cloud-ping", {}).body, ping.body);

    const Reply agent = curl(port, std::string("/agent/") + kAgentToken, {"-H", "Content-Type: application/json"},
                             R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})");
    // Unwired, without the Orchestrator runtime's endpoint, its routes say: come again.
    EXPECT_EQ(agent.status, 503);
    // The agent route takes only the agent token.
    EXPECT_EQ(curl(port, "/agent/" + token, {}, "{}").status, 404);
    EXPECT_EQ(curl(port, "/mcp/" + token, {}, R"({"jsonrpc":"2.0","method":"x"})").status, 503);
    EXPECT_EQ(curl(port, "/permit/" + token, {}, "{}").status, 503);
    EXPECT_EQ(curl(port, "/permit/" + remote_token(), {}, "{}").status, 503);
    EXPECT_EQ(curl(port, "/overlap/" + token, {}, "{}").status, 204);
}

TEST_F(Receiver, ShellHooksAndOverlapChecksReachTheirHandlersWithTheirOrigin) {
    any_origin();
    // Starts at -1 so that "never called" differs from both false (0) and true (1). Atomic because
    // the handlers need not run on the test's thread.
    std::atomic<int> shell_from_host{-1};
    std::atomic<bool> shell_done{false};
    std::atomic<int> overlap_from_host{-1};
    start_with({}, {.shell_hook = [&](command::Host*, const Json& event, bool from_host) {
                        EXPECT_EQ(event["ws_session"], "s2");
                        // Makes the order visible: if the receiver answered without waiting for
                        // the handler, curl would come back during these 300 ms and find
                        // `shell_done` still false.
                        std::this_thread::sleep_for(300ms);
                        shell_from_host = from_host;
                        shell_done = true;
                    },
                    .overlap = [&](command::Host*, http::RequestPtr r, bool from_host) {
                        overlap_from_host = from_host;
                        // Answers after the handler may already have returned. The thread's own
                        // copy of the request pointer keeps the request from being dropped
                        // unanswered in the meantime.
                        std::thread([r] { r->answer(200, R"({"decision":"ok"})", "application/json"); }).detach();
                    }});
    const std::string bash =
        R"({"hook_event_name":"PreToolUse","tool_name":"Bash","cwd":"/tmp","tool_input":{"command":"ls"}})";
    // The remote token is what makes `from_host` true here, for the hook and for the overlap check
    // below.
    EXPECT_EQ(curl(port, "/hook/" + remote_token(), {"-H", "X-WS-Session: s2"}, bash).status, 204);
    // Answered only once the review had its say.
    EXPECT_TRUE(shell_done.load());
    EXPECT_EQ(shell_from_host.load(), 1);
    EXPECT_EQ(agent_events().size(), 1u);
    const Reply r = curl(port, "/overlap/" + remote_token(), {}, "{}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"decision":"ok"})");
    EXPECT_EQ(overlap_from_host.load(), 1);
}

TEST_F(Receiver, ARequestDroppedUnansweredGets500) {
    // The handler takes the request and lets it go without a word. Nobody is left who could
    // answer, so the client gets 500 instead of waiting.
    start_with({}, {.queen_permit = [](command::Host*, http::RequestPtr) {}});
    EXPECT_EQ(curl(port, "/permit/" + token, {}, "{}").status, 500);
}

// Only whole requests take places: two waiting for their answers fill a cap
// of two, and the next is turned away until they are answered.
TEST_F(Receiver, ConnectionsPastTheCapAreTurnedAway) {
    std::mutex lock;
    std::condition_variable changed;
    // Holding the pointers keeps the requests unanswered and their places taken; letting go of
    // them would end them with 500 and free the places.
    std::vector<http::RequestPtr> held;
    start_with({.head_max = 16 * 1024, .body_max = 4u << 20, .head_time = 5s, .body_time = 5s, .max_open = 2},
               {.queen_permit = [&](command::Host*, http::RequestPtr r) {
                   std::lock_guard guard(lock);
                   held.push_back(std::move(r));
                   changed.notify_all();
               }});
    const std::string permit =
        "POST /permit/" + token + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}";
    std::vector<int> waiting;
    for (int i = 0; i < 2; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::write(fd, permit.data(), permit.size()), static_cast<ssize_t>(permit.size()));
        waiting.push_back(fd);
    }
    {
        std::unique_lock guard(lock);
        // Waits until both requests are with the handler. Without this the cap might not be full
        // yet when curl asks, and the 503 below would depend on timing.
        ASSERT_TRUE(changed.wait_for(guard, 20s, [&] { return held.size() == 2; }));
    }
    EXPECT_EQ(http::open_connections(), 2u);
    EXPECT_EQ(curl(port, "/cloud-ping", {}).status, 503);
    {
        std::lock_guard guard(lock);
        // Answered before the list is cleared, as a request dropped without an answer would get
        // 500.
        for (auto& r : held) r->answer(204);
        held.clear();
    }
    for (int fd : waiting) {
        char buf[256];
        EXPECT_GT(::read(fd, buf, sizeof buf), 0);
        ::close(fd);
    }
    // A place is freed some time after the answer is read, so this waits for the count to reach 0,
    // for at least 3000 times 10 ms, or 30 s, before it gives up. Asking at once could still meet
    // a full cap.
    for (int i = 0; i < 3000 && http::open_connections() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(curl(port, "/cloud-ping", {}).status, 200);
}

// Gives a connected descriptor that the caller must close, or -1 with nothing left open.
int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// One hook post on a connection of its own; the answer's status, 0 when none
// came within 10 s.
int post_hook(std::uint16_t port, const std::string& target, const std::string& body) {
    const int fd = connect_to(port);
    if (fd < 0) return 0;
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    int status = 0;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        // Zeroed, and read one byte short of its size, so the text always ends in a zero for
        // string_view and atoi.
        char head[64] = {};
        const ssize_t n = ::recv(fd, head, sizeof head - 1, 0);
        if (n > 12 && std::string_view(head).starts_with("HTTP/1.1 ")) status = std::atoi(head + 9);
    }
    ::close(fd);
    return status;
}

// Idle connections, however many and however often reopened, take no hook
// post's place: 80 held open (each reopened as soon as the receiver closes
// it) while 60 posts are made, and every post is answered.
TEST_F(Receiver, IdleConnectionsDoNotCrowdOutHookPosts) {
    // A head time of 1 s makes the receiver close silent connections while the posts are running,
    // so the reopening is really exercised. The cap is left at its default.
    start_with({.head_max = 16 * 1024, .body_max = 4u << 20, .head_time = 1s, .body_time = 5s});
    std::atomic<bool> stop{false};
    // Wakes the holder thread from a poll that has no time limit; setting `stop` alone would leave
    // it asleep until some connection changed.
    int stop_pipe[2];
    ASSERT_EQ(::pipe(stop_pipe), 0);
    std::atomic<int> reopened{0};
    std::vector<int> idle;
    for (int i = 0; i < 80; ++i) {
        idle.push_back(connect_to(port));
        ASSERT_GE(idle.back(), 0);
    }
    // From here until join() the list `idle` belongs to this thread; the test touches it again
    // only afterwards.
    std::thread holder([&] {
        while (!stop) {
            std::vector<pollfd> fds{{stop_pipe[0], POLLIN, 0}};
            for (int fd : idle) fds.push_back({fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) <= 0) continue;
            // Starts at 1 because entry 0 is the pipe, so fds[i] belongs to idle[i - 1]. The list
            // is built anew on each round, as reopening changes the descriptors. Should a
            // reopening fail, the slot holds -1, which poll passes over.
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                // Closed by the receiver (or answered 503): opened again at once.
                ::close(idle[i - 1]);
                idle[i - 1] = connect_to(port);
                ++reopened;
            }
        }
    });
    const std::string hook = "/hook/" + token;
    int answered = 0;
    for (int i = 0; i < 60; ++i) answered += post_hook(port, hook, R"({"hook_event_name":"Stop"})") == 204;
    // Set before the write, so that the holder, once woken by the pipe, finds it true and leaves
    // its loop. In the other order it could wake, see false and go round again.
    stop = true;
    ASSERT_EQ(::write(stop_pipe[1], "x", 1), 1);
    holder.join();
    for (int fd : idle) ::close(fd);
    ::close(stop_pipe[0]);
    ::close(stop_pipe[1]);
    EXPECT_EQ(answered, 60) << reopened.load() << " idle connections were reopened";
}

TEST_F(Receiver, ATakenPreferredPortGivesAFreeOne) {
    // Whether or not this bind succeeds, the port is taken when start() runs. `holder` must live
    // to the end of the test, or the port could become free again.
    auto holder = http::Listener::bind(kPreferredPort);  // taken by us, or by someone else already
    auto started = start(&host, kAgentToken, app::hook_links());
    ASSERT_TRUE(started);
    EXPECT_NE(started->port, kPreferredPort);
    EXPECT_EQ(curl(started->port, "/cloud-ping", {}).status, 200);
}

TEST(ReceiverBackoff, WaitsDoubleWithoutTrafficAndResetAfterIt) {
    const auto base = std::chrono::milliseconds(1000);
    auto d = base;
    std::vector<long long> waits;
    for (bool served : {false, false, false, true, false}) {
        // Each wait is made from the one before. From 1000 ms it goes to 2000, 4000 and 8000; the
        // served round brings it back to the base of 1000, and the next idle one doubles that to
        // 2000.
        d = next_delay(d, base, served);
        waits.push_back(d.count() / 1000);
    }
    EXPECT_EQ(waits, (std::vector<long long>{2, 4, 8, 1, 2}));
    // Doubling 16000 would give 32000, so the result is held at 30000, and it stays there on
    // further idle rounds.
    EXPECT_EQ(next_delay(std::chrono::milliseconds(16000), base, false), std::chrono::milliseconds(30000));
    EXPECT_EQ(next_delay(std::chrono::milliseconds(30000), base, false), std::chrono::milliseconds(30000));
}

TEST(ReceiverHosts, LoopbackNamesOnly) {
    // Letter case does not matter, and a port may follow but is not compared with the receiver's
    // own.
    for (auto h : {"127.0.0.1", "127.0.0.1:47731", "localhost", "LOCALHOST:9", "[::1]", "[::1]:80"})
        EXPECT_TRUE(http::loopback_host(h)) << h;
    for (auto h : {"", "evil.example", "127.0.0.1.evil.example", "localhost.", "127.0.0.2", "[::1", "localhost:x",
                   "localhost:", "0.0.0.0"})
        EXPECT_FALSE(http::loopback_host(h)) << h;
}

TEST(HookTokens, TokensAndPing) {
    const std::string a = random_token();
    const std::string b = random_token();
    EXPECT_NE(a, b);
    for (const auto& t : {a, b}) {
        ASSERT_EQ(t.size(), 32u);
        EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    std::string r1, r2;
    // Two threads ask at the same time, so that a token made on first use would show up as two
    // different values if its making were not guarded. The results are compared after both joins.
    std::thread t1([&] { r1 = remote_token(); });
    std::thread t2([&] { r2 = remote_token(); });
    t1.join();
    t2.join();
    EXPECT_EQ(r1, r2);
    EXPECT_EQ(ping_value(true, "ab"), "cloud-host:ab");
    EXPECT_EQ(ping_value(false, "ab"), "ab");
}

TEST(HookTokens, HostModeIsExactlyOneAfterTrimming) {
    // The value is compared as text, not as a number, so "01" does not count. Each round sets the
    // variable anew, which also shows that host_mode() reads it on every call.
    for (auto [value, want] : std::vector<std::pair<const char*, bool>>{
             {"1", true}, {" 1 ", true}, {"", false}, {"true", false}, {"yes", false}, {"01", false}, {"1x", false}}) {
        test::ScopedEnv env("CORVEX_CLOUD_HOST", std::string(value));
        EXPECT_EQ(host_mode(), want) << value;
    }
    test::ScopedEnv unset("CORVEX_CLOUD_HOST", std::nullopt);
    EXPECT_FALSE(host_mode());
}

TEST(HookTokens, PingInHostModeKeepsItsFirstValue) {
    test::ScopedEnv env("CORVEX_CLOUD_HOST", std::string(" 1 "));
    const std::string id = ping_id();
    EXPECT_TRUE(id.starts_with("cloud-host:"));
    // The prefix "cloud-host:" has 11 characters and the id 32, together 43.
    EXPECT_EQ(id.size(), 43u);
    test::ScopedEnv off("CORVEX_CLOUD_HOST", std::nullopt);
    // The variable is gone by now, yet the value is unchanged, prefix included: unlike
    // host_mode(), ping_id() does not follow later changes of the environment.
    EXPECT_EQ(ping_id(), id);
}

}  // namespace
}  // namespace corvex::hooks
