// The language server wire without a process: the frame reader over byte
// strings (read in small pieces, so headers and bodies cross buffer edges),
// and a server record over a pipe that records what it is given.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "lsp/conn.hpp"
#include "lsp/registry.hpp"

namespace corvex::lsp {
namespace {

// Pulls from a string, at most `step` bytes at a time.
FrameReader::Pull from(std::shared_ptr<std::string> bytes, std::size_t step = 7) {
    // The position lives behind a shared pointer, so a copy of the returned function goes on where
    // the other one stopped instead of starting over.
    auto pos = std::make_shared<std::size_t>(0);
    return [bytes, pos, step](char* buf, std::size_t n) -> long {
        // At the end of the text the smallest of the three is 0, and a pull of 0 bytes is what
        // tells the reader the stream is over. A text of 19 bytes with the step of 7 comes as 7,
        // 7, 5 and then 0.
        const std::size_t take = std::min({n, step, bytes->size() - *pos});
        std::memcpy(buf, bytes->data() + *pos, take);
        *pos += take;
        return static_cast<long>(take);
    };
}

// Every body the reader gives, then why it stopped.
std::pair<std::vector<std::string>, End> read_all(const std::string& text, std::size_t buffer = 16) {
    FrameReader r(from(std::make_shared<std::string>(text)), buffer);
    std::vector<std::string> bodies;
    for (;;) {
        auto b = r.next();
        // An error from next() is the only way out of the loop, and the bodies read before it are
        // kept beside it.
        if (!b) return {bodies, b.error()};
        bodies.push_back(*b);
    }
}

TEST(LspFraming, HeadersAreReadAsTheProtocolWritesThemAndAsServersBendIt) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> bodies;
        End end;
    };
    // Closed means the text ended between two frames, Short that it ended inside a header block or
    // a body. The first body has 17 bytes and the buffer 16, so it can't fit in one fill. The
    // length beyond 64 bits is 2^64, one more than the type can hold; it counts as invalid and not
    // as TooLarge, so "{}" is then read as a header line that never ends, which gives Short.
    const std::vector<Case> cases = {
        {"lower case, line feeds only", "content-length: 17\n\n{\"jsonrpc\":\"2.0\"}", {"{\"jsonrpc\":\"2.0\"}"}, End::Closed},
        {"a type header after the length", "Content-Length: 2\r\nContent-Type: x\r\n\r\n{}", {"{}"}, End::Closed},
        {"blank lines first", "\r\n\n\r\nContent-Length: 2\r\n\r\n[]", {"[]"}, End::Closed},
        {"a second length replaces the first", "Content-Length: 9\r\nContent-Length: 2\r\n\r\n{}", {"{}"}, End::Closed},
        {"a plus sign", "Content-Length: +2\r\n\r\n{}", {"{}"}, End::Closed},
        // No valid length: the blank line is skipped and the body read as
        // headers, up to the next block with a length.
        {"an invalid length", "Content-Length: abc\r\n\r\nxx\r\nContent-Length: 1\r\n\r\n1", {"1"}, End::Closed},
        {"an invalid length clears a valid one", "Content-Length: 2\r\nContent-Length: -2\r\n\r\n{}", {}, End::Short},
        {"a length beyond 64 bits", "Content-Length: 18446744073709551616\r\n\r\n{}", {}, End::Short},
        {"two frames", "Content-Length: 1\r\n\r\n1Content-Length: 1\r\n\r\n2", {"1", "2"}, End::Closed},
        {"a short body", "Content-Length: 5\r\n\r\n12", {}, End::Short},
        {"a header that is not UTF-8", "Content-Length: 1\xff\r\n\r\n1", {}, End::NotText},
        {"a line without a colon", "garbage\r\nContent-Length: 1\r\n\r\n1", {"1"}, End::Closed},
    };
    for (const auto& c : cases) {
        auto [bodies, end] = read_all(c.text);
        EXPECT_EQ(bodies, c.bodies) << c.what;
        EXPECT_EQ(end, c.end) << c.what;
    }
}

TEST(LspFraming, CapsEndTheStreamBeforeMemoryGrows) {
    // A header line over 8 KiB, with a line feed or without one ever.
    EXPECT_EQ(read_all(std::string(kHeaderLineMax + 1, 'a') + "\n", 4096).second, End::LineTooLong);
    // A line of exactly the limit, its line feed not counted, still passes. It has no colon, so it
    // is skipped and the frame after it is delivered.
    EXPECT_EQ(read_all(std::string(kHeaderLineMax, 'a') + "\nContent-Length: 1\n\n1", 4096).first,
              std::vector<std::string>{"1"});
    // There is no line feed in this whole MiB, so the cap has to be checked while the line is
    // still growing, not only once it is complete.
    EXPECT_EQ(read_all(std::string(1 << 20, 'x'), 4096).second, End::LineTooLong);
    // Endless short header lines.
    std::string block;
    while (block.size() <= kHeaderBlockMax) block += "X-Pad: aaaaaaaaaaaaaaaa\r\n";
    // Every line here is far below the line cap, so only the sum of the block can end the stream.
    // The valid length behind the padding must not be reached.
    EXPECT_EQ(read_all(block + "Content-Length: 1\r\n\r\n1", 4096).second, End::BlockTooLong);
    // A length over 64 MiB is refused before any body is made.
    EXPECT_EQ(read_all("Content-Length: 67108865\r\n\r\n").second, End::TooLarge);
}

TEST(LspFraming, AFrameOfExactly64MiBIsDelivered) {
    // 64 * 1024 * 1024 is 67108864, the largest length taken; the test above sends one more and is
    // refused.
    const std::string head = "Content-Length: 67108864\r\n\r\n";
    auto pos = std::make_shared<std::size_t>(0);
    const std::size_t total = head.size() + kFrameMax;
    // The source makes its bytes when they are asked for, the head first and 'b' for each position
    // after it, so no second string of 64 MiB has to be held.
    FrameReader r([&, pos](char* buf, std::size_t n) -> long {
        const std::size_t take = std::min(n, total - *pos);
        for (std::size_t i = 0; i < take; ++i) {
            const std::size_t at = *pos + i;
            buf[i] = at < head.size() ? head[at] : 'b';
        }
        *pos += take;
        return static_cast<long>(take);
    });
    auto body = r.next();
    ASSERT_TRUE(body);
    EXPECT_EQ(body->size(), kFrameMax);
    EXPECT_EQ(body->find_first_not_of('b'), std::string::npos);
    // Closed, and not Short, shows that the body was consumed to its last byte and nothing was
    // left over to be read as a header.
    EXPECT_EQ(r.next().error(), End::Closed);
}

// A pipe that records every body; its sends can be made to fail.
class RecordingPipe : public Pipe {
public:
    // The failure is looked at before anything is recorded, so a failed send leaves no body behind
    // and later indexes into `sent` don't shift.
    std::expected<void, std::string> send(std::string_view body) override {
        std::lock_guard lock(m);
        if (fail) return std::unexpected(std::string("Broken pipe (os error 32)"));
        // The optional from parse() always holds a value, since Json::parse throws on text that is
        // not JSON; a malformed body therefore shows up as an exception, not as a missing entry.
        sent.push_back(*parse(body));
        cv.notify_all();
        return {};
    }
    void stop() override { ++stops; }
    static std::optional<Json> parse(std::string_view b) { return Json::parse(b); }
    // Waits for the n-th body (0-based).
    Json wait_sent(std::size_t n) {
        std::unique_lock lock(m);
        // The condition is on the count, so a body sent before this call satisfies it too and no
        // wakeup can be missed. After the time limit the expectation fails and a null value is
        // returned, which avoids an index past the end.
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return sent.size() > n; }));
        return sent.size() > n ? sent[n] : Json();
    }
    // Guards `sent` against the threads that call send(). `stops` is atomic because stop() doesn't
    // take this lock.
    std::mutex m;
    std::condition_variable cv;
    std::vector<Json> sent;
    bool fail = false;
    std::atomic<int> stops{0};
};

// A server record wired to a RecordingPipe on one side and to a list of events on the other. The
// record owns the pipe, so the raw pointer is good only as long as `srv` lives. The sink captures
// `this`, so a Rig must stay where it was built.
struct Rig {
    Rig() {
        auto p = std::make_unique<RecordingPipe>();
        // Taken before the move below, which leaves `p` empty.
        pipe = p.get();
        // "/w" comes back as the "cwd" of each event, while "/p" is the folder that file URIs are
        // made relative to.
        srv = std::make_shared<Srv>(Key{"", "/w", "rust"}, "/p", std::move(p),
                                    [this](const std::string& name, const Json& payload) {
                                        std::lock_guard lock(m);
                                        events.emplace_back(name, payload);
                                    });
    }
    RecordingPipe* pipe;
    std::shared_ptr<Srv> srv;
    std::mutex m;
    std::vector<std::pair<std::string, Json>> events;
};

TEST(LspServer, RequestsAreMatchedByIdWhateverTheOrderOfReplies) {
    Rig rig;
    std::expected<Json, std::string> a, b;
    // request() blocks until its reply, its limit or the end of the server, so each call needs a
    // thread of its own.
    std::thread ta([&] { a = rig.srv->request("one", nullptr, 30); });
    // Waiting for the first body before the second thread starts fixes the ids: "one" gets 1 and
    // "two" gets 2.
    const Json first = rig.pipe->wait_sent(0);
    std::thread tb([&] { b = rig.srv->request("two", Json{{"k", 1}}, 30); });
    const Json second = rig.pipe->wait_sent(1);
    EXPECT_EQ(first.dump(), R"({"jsonrpc":"2.0","id":1,"method":"one","params":null})");
    EXPECT_EQ(second["id"], 2);
    rig.srv->on_message(Json{{"jsonrpc", "2.0"}, {"id", "2"}, {"result", "by text"}});  // text ids are dropped
    // Id 2 is answered before id 1, so replies handed out in the order of sending would give the
    // two callers each other's results.
    rig.srv->on_message(Json{{"jsonrpc", "2.0"}, {"id", 2}, {"result", "second"}});
    // A reply with neither a result nor an error still completes its request, with null.
    rig.srv->on_message(Json{{"jsonrpc", "2.0"}, {"id", 1}});
    // `a` and `b` are written by the threads and may be read only after both joins.
    ta.join();
    tb.join();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, nullptr);
    EXPECT_EQ(*b, "second");
}

TEST(LspServer, ErrorRepliesAndFailedSendsAnswerTheirTexts) {
    Rig rig;
    struct Case {
        Json error;
        std::string text;
    };
    // The message is passed on only when the error is an object with a text under "message". A
    // missing message, a number there, or an error that is no object gives the plain "error".
    const std::vector<Case> cases = {
        {{{"code", -32601}, {"message", "Unhandled method"}}, "Unhandled method"},
        {{{"code", -32601}}, "error"},
        {{{"message", 7}}, "error"},
        {"just text", "error"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::expected<Json, std::string> got;
        std::thread t([&] { got = rig.srv->request("m", nullptr, 30); });
        // Each round sends one body, so body i belongs to round i. The reply takes its id from
        // that body, because the ids go on rising within one Rig.
        const Json sent = rig.pipe->wait_sent(i);
        rig.srv->on_message(Json{{"id", sent["id"]}, {"error", cases[i].error}});
        t.join();
        EXPECT_EQ(got.error(), cases[i].text) << cases[i].error.dump();
    }
    rig.pipe->fail = true;
    // The text of the failed send comes back as it is, without waiting out the 30 seconds.
    EXPECT_EQ(rig.srv->request("m", nullptr, 30).error(), "Broken pipe (os error 32)");
    // A reply that never comes, within a short limit.
    rig.pipe->fail = false;
    EXPECT_EQ(rig.srv->request("m", nullptr, 0).error(), "The language server did not answer.");
}

TEST(LspServer, TheEndFailsWaitingRequestsAtOnceAndLaterOnesWithoutSending) {
    Rig rig;
    std::expected<Json, std::string> got;
    const auto start = std::chrono::steady_clock::now();
    // The limit of 600 seconds is far above the 60 checked below, so the test can pass only if
    // ended() itself wakes the waiting request.
    std::thread t([&] { got = rig.srv->request("textDocument/hover", nullptr, 600); });
    // The request must be out before the server ends; one that starts afterwards gets the other
    // text, "The language server ended."
    rig.pipe->wait_sent(0);
    rig.srv->ended("its output closed");
    t.join();
    EXPECT_EQ(got.error(), "The language server did not answer.");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_EQ(rig.srv->request("x", nullptr, 1).error(), "The language server ended.");
    // An ended server is shut down without "shutdown" or "exit".
    rig.srv->shutdown();
    // The one body is the hover request: neither the request "x" nor the shutdown added another.
    // The pipe is still stopped, once.
    EXPECT_EQ(rig.pipe->sent.size(), 1u);
    EXPECT_EQ(rig.pipe->stops, 1);
}

TEST(LspServer, RequestsOfTheServerAreAlwaysAnswered) {
    Rig rig;
    // A configuration request gets one null for each item asked for, here three, and its text id
    // is given back unchanged.
    rig.srv->on_message(Json{{"id", "cfg"}, {"method", "workspace/configuration"},
                             {"params", {{"items", Json::array({Json::object(), Json::object(), Json::object()})}}}});
    // Without params there are no items to count, so the answer is an empty array and not an
    // error.
    rig.srv->on_message(Json{{"id", 5}, {"method", "workspace/configuration"}});
    // An id that is present but null still makes this a request, so it is answered with a null id.
    rig.srv->on_message(Json{{"id", nullptr}, {"method", "client/registerCapability"}});
    rig.srv->on_message(Json{{"id", 6}, {"method", "window/workDoneProgress/create"}});
    // No wait is needed: the answers go out on the calling thread, before on_message() returns.
    ASSERT_EQ(rig.pipe->sent.size(), 4u);
    EXPECT_EQ(rig.pipe->sent[0].dump(), R"({"jsonrpc":"2.0","id":"cfg","result":[null,null,null]})");
    EXPECT_EQ(rig.pipe->sent[1]["result"], Json::array());
    EXPECT_EQ(rig.pipe->sent[2].dump(), R"({"jsonrpc":"2.0","id":null,"result":null})");
    EXPECT_EQ(rig.pipe->sent[3]["result"], nullptr);
}

// The positions are Json values and not integers, so that a test can also pass a negative or a
// fractional one.
Json range(Json sl, Json sc, Json el = 0, Json ec = 0) {
    return {{"start", {{"line", sl}, {"character", sc}}}, {"end", {{"line", el}, {"character", ec}}}};
}

TEST(LspServer, DiagnosticsReachTheSinkOnlyForProjectFilesAndInShape) {
    struct Case {
        std::string uri;
        std::optional<std::string> path;  // none: nothing emitted
    };
    // The path is decoded ("%20" becomes a space) and must lie below "/p". The folder itself, a
    // path with "..", a broken escape such as "%zz" and another scheme emit nothing. Neither does
    // "/p2/x.ts", which shares only the leading characters with "/p".
    const std::vector<Case> cases = {
        {"file:///p/src/a%20b.ts", "src/a b.ts"}, {"file://localhost/p/x.ts", "x.ts"},
        {"file:///p", std::nullopt},              {"file:///q/x.ts", std::nullopt},
        {"file:///p/../x.ts", std::nullopt},      {"file:///p/%zz", std::nullopt},
        {"untitled:1", std::nullopt},             {"file:///p2/x.ts", std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh Rig for each case, so the count of events starts at zero.
        Rig rig;
        rig.srv->on_message(Json{{"method", "textDocument/publishDiagnostics"},
                                 {"params", {{"uri", c.uri}, {"diagnostics", Json::array()}}}});
        if (!c.path) {
            EXPECT_TRUE(rig.events.empty()) << c.uri;
            continue;
        }
        ASSERT_EQ(rig.events.size(), 1u) << c.uri;
        EXPECT_EQ(rig.events[0].first, "lsp-diagnostics");
        // Comparing the dumps pins the order of the keys as well as their values.
        EXPECT_EQ(rig.events[0].second.dump(),
                  Json({{"cwd", "/w"}, {"host", ""}, {"path", *c.path}, {"diagnostics", Json::array()}}).dump());
    }

    Rig rig;
    Json list = Json::array();
    list.push_back({{"range", range(-1, 0)}, {"message", "negative"}});
    list.push_back({{"range", range(1.5, 0)}, {"message", "fraction"}});
    list.push_back({{"message", "no range"}});
    list.push_back({{"range", range(2, 3, 2, 9)}});
    list.push_back({{"range", range(4, 0, 5, 1)}, {"severity", 2}, {"message", std::string(5000, 'm')}, {"source", "ts"}});
    // Fields of the wrong kind cost only themselves: severity falls back to 1, message to an empty
    // text and source to null. A bad range, as in the first three entries, drops the whole entry.
    list.push_back({{"range", range(6, 0, 6, 0)}, {"severity", -1}, {"message", 3}, {"source", 9}});
    // With the six above, the list has 2106 entries. The first 2000 take in 1994 of these, and
    // with the three good ones above that makes 1997.
    for (int i = 0; i < 2100; ++i) list.push_back({{"range", range(i, 0, i, 1)}});
    rig.srv->on_message(Json{{"method", "textDocument/publishDiagnostics"}, {"params", {{"uri", "file:///p/a.rs"}, {"diagnostics", list}}}});
    // No "diagnostics" at all still gives an event, with an empty list.
    rig.srv->on_message(Json{{"method", "textDocument/publishDiagnostics"}, {"params", {{"uri", "file:///p/b.rs"}}}});
    ASSERT_EQ(rig.events.size(), 2u);
    const Json& d = rig.events[0].second["diagnostics"];
    // Three of the first 2000 are left out; the rest past 2000 are never looked at.
    ASSERT_EQ(d.size(), 1997u);
    EXPECT_EQ(d[0].dump(), R"({"line":2,"character":3,"end_line":2,"end_character":9,"severity":1,"message":"","source":null})");
    // The message of 5000 characters is cut to 4000.
    EXPECT_EQ(d[1]["message"], std::string(4000, 'm'));
    EXPECT_EQ(d[1]["severity"], 2);
    EXPECT_EQ(d[1]["source"], "ts");
    EXPECT_EQ(d[2]["severity"], 1);
    EXPECT_EQ(d[2]["message"], "");
    EXPECT_EQ(d[2]["source"], nullptr);
    EXPECT_EQ(rig.events[1].second["diagnostics"], Json::array());
}


// The host reader over scripted host replies: each poll takes the next
// answer; an answer is a reply (head, body) or an error text.
struct ScriptedHost {
    using Answer = std::expected<std::pair<Json, std::string>, std::string>;
    std::mutex m;
    std::condition_variable cv;
    std::vector<Answer> polls;
    std::size_t next = 0;
    std::vector<Json> heads;
    // Every head is recorded, but only "lsp_recv" takes an answer from the script. Other calls
    // succeed at once with an empty reply, so they can't shift the polls.
    Answer call(const Json& head) {
        std::unique_lock lock(m);
        heads.push_back(head);
        // This comes before `next` moves, yet a waiter on `next` misses nothing: while the script
        // has answers the lock is held until the return, so the waiter looks only after the step.
        cv.notify_all();
        if (head["op"] != "lsp_recv") return std::pair<Json, std::string>{Json::object(), ""};
        // Past the script the host holds the poll until the test ends it.
        cv.wait(lock, [&] { return next < polls.size(); });
        return polls[next++];
    }
};

Json publish(const std::string& uri) {
    return {{"method", "textDocument/publishDiagnostics"}, {"params", {{"uri", uri}, {"diagnostics", Json::array()}}}};
}

TEST(LspHostReader, FourFailedPollsInARowEndTheServerAndAnExitedAnswerToo) {
    // The pause is state of the whole process, as is the host call set below. Both are put back at
    // the end, or later tests would run with them.
    testing::set_poll_pause(std::chrono::milliseconds(0));
    struct Case {
        const char* what;
        std::vector<ScriptedHost::Answer> polls;
        std::size_t events;
    };
    using Reply = std::pair<Json, std::string>;
    const std::string batch = Json::array({publish("file:///p/a.rs"), publish("file:///p/b.rs")}).dump();
    // The first case has eight answers: three failures, a good poll, four failures. If the good
    // poll did not reset the count, the server would end at the fifth answer and `next` would
    // never reach 8. The two events come from the batch, whose array holds two messages.
    const std::vector<Case> cases = {
        {"three failures then a good poll keep it; four end it",
         {std::unexpected(std::string("offline: the host is reconnecting")), std::unexpected(std::string("x")),
          std::unexpected(std::string("x")), Reply{{{"exited", false}, {"n", 2}}, batch},
          std::unexpected(std::string("x")), std::unexpected(std::string("x")), std::unexpected(std::string("x")),
          std::unexpected(std::string("x"))},
         2},
        {"exited after its messages", {Reply{{{"exited", true}, {"n", 2}}, batch}}, 2},
        {"a body that is no array is dropped", {Reply{{{"exited", false}}, "{\"a\":1}"}, Reply{{{"exited", true}}, "[]"}}, 0},
    };
    for (const auto& c : cases) {
        // Shared with the installed call, so the script stays alive for as long as the reader's
        // thread may still poll it.
        auto host = std::make_shared<ScriptedHost>();
        host->polls = c.polls;
        testing::set_host_call([host](const std::string& alias, const Json& head, std::string_view) {
            EXPECT_EQ(alias, "h1");
            return host->call(head);
        });
        // Atomic and shared, because the sink runs on the reader's thread.
        auto events = std::make_shared<std::atomic<int>>(0);
        auto srv = std::make_shared<Srv>(Key{"h1", "/w", "rust"}, "/p", std::make_unique<HostPipe>("h1", "7"),
                                         [events](const std::string&, const Json& p) {
                                             EXPECT_EQ(p["host"], "h1");
                                             ++*events;
                                         });
        start_host_reader(srv, "h1", "7");
        {
            std::unique_lock lock(host->m);
            EXPECT_TRUE(host->cv.wait_for(lock, std::chrono::seconds(30), [&] { return host->next == c.polls.size(); }))
                << c.what;
        }
        // Taking the last answer and ending the server are two steps on the reader's thread, so
        // after the script has run out `alive` may still be true for a moment.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (srv->alive && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(srv->alive) << c.what;
        EXPECT_EQ(*events, static_cast<int>(c.events)) << c.what;
        EXPECT_EQ(host->heads.front().dump(), R"({"op":"lsp_recv","sid":"7","wait":20})") << c.what;
    }
    // Sends and stops go through the same call with the sid.
    auto host = std::make_shared<ScriptedHost>();
    testing::set_host_call([host](const std::string&, const Json& head, std::string_view) { return host->call(head); });
    HostPipe pipe("h1", "9");
    EXPECT_TRUE(pipe.send("{}"));
    pipe.stop();
    // The head carries only the operation and the sid; the body is not part of it.
    EXPECT_EQ(host->heads[0].dump(), R"({"op":"lsp_send","sid":"9"})");
    EXPECT_EQ(host->heads[1].dump(), R"({"op":"lsp_stop","sid":"9"})");
    testing::set_host_call({});
    testing::set_poll_pause(std::chrono::seconds(1));
}

}  // namespace
}  // namespace corvex::lsp
