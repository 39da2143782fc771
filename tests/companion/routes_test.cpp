// Reads by document kind, posts and tool calls through the companion's
// service: routes, targets, answer judging, and every outcome.
#include "companion/instance_routes.hpp"

#include <gtest/gtest.h>

#include "companion/instance_writes.hpp"
#include "companion_fixture.hpp"

namespace corvex::instance {
namespace {

using namespace std::chrono_literals;
using test::CompanionTest;
using SteadyClock = std::chrono::steady_clock;

// Builds the smallest document that answer() takes as a reply, a JSON object whose "contract" is
// the string "local-read/1". The keys of extra are merged in last, so one named "contract" would
// replace the marker.
Json local_read(Json extra = Json::object()) {
    Json doc = {{"contract", "local-read/1"}};
    doc.update(extra);
    return doc;
}

// The kind is compared exactly, so "A" does not find "a", while the method is compared without
// regard to case: "get" in the table serves "GET", and "post" from the caller finds "POST".
TEST(Routes, FirstMatchingKindAndMethodWins) {
    const Json caps = {{"kind", "capabilities"},
                       {"routes", Json::array({{{"kind", "a"}, {"method", 7}, {"path", "/bad"}},
                                               {{"kind", "a"}, {"method", "get"}, {"path", "/first"}},
                                               {{"kind", "a"}, {"method", "GET"}, {"path", "/second"}},
                                               {{"kind", "a"}, {"method", "POST"}, {"path", "/post"}}})}};
    // The entry whose method is the number 7 is passed over and does not end the search, so the
    // next one of the same kind wins, ahead of "/second".
    EXPECT_EQ(route(caps, "a", "GET")->at("path"), "/first");
    EXPECT_EQ(route(caps, "a", "post")->at("path"), "/post");
    EXPECT_EQ(route(caps, "A", "GET"), std::nullopt);
    EXPECT_EQ(route(Json{{"routes", "none"}}, "a", "GET"), std::nullopt);
}

// target() either forms the whole request target or gives nothing. A placeholder and a value must
// come together, and a route marked "project" also needs a project_root, or all=true where its
// params list takes "all".
TEST(Routes, TargetsFillThePlaceholderAndKeepOnlyAcceptedParameters) {
    // The 3 in params is not a string. It must be tolerated without spoiling the two names beside
    // it.
    const Json accepting = {{"path", "/a/{id}"}, {"params", {"project_root", "limit", 3}}, {"project", true}};
    const Json plain = {{"path", "/p"}, {"params", {"q", "project_root"}}};
    const Json with_all = {{"path", "/p"}, {"params", {"all"}}, {"project", true}};
    const Json without_all = {{"path", "/p"}, {"params", {"q"}}, {"project", true}};
    struct Case {
        const char* what;
        Json route;
        std::optional<std::string> value;
        Params params;
        std::optional<std::string> target;
    };
    // In the first case "a b" fills {id} as a%20b, x is dropped because params does not name it,
    // and the rest are encoded in order. A repeated name is kept each time: of the four q values,
    // "--all" and "--" go, "-" and "-a" stay. The root is looked for before that hyphen rule
    // applies, so "--x" satisfies the project check and is still missing from the target.
    const Case cases[] = {
        {"the worked example", accepting, "a b",
         {{"project_root", "C:\\p"}, {"limit", "20"}, {"x", "1"}}, "/a/a%20b?project_root=C%3A%5Cp&limit=20"},
        {"placeholder without value", accepting, std::nullopt, {{"project_root", "/p"}}, std::nullopt},
        {"value without placeholder", plain, "v", {}, std::nullopt},
        {"brace without close", Json{{"path", "/a/{id"}}, "v", {}, std::nullopt},
        {"path not a string", Json{{"path", 5}}, std::nullopt, {}, std::nullopt},
        {"values beginning with two hyphens are left out", plain, std::nullopt,
         {{"q", "--all"}, {"q", "--"}, {"q", "-"}, {"q", "-a"}}, "/p?q=-&q=-a"},
        {"reserved bytes are encoded", plain, std::nullopt, {{"q", "a&b=c"}}, "/p?q=a%26b%3Dc"},
        {"a project route needs a root", without_all, std::nullopt, {{"q", "1"}}, std::nullopt},
        {"all=true does not help a route that does not take it", without_all, std::nullopt,
         {{"all", "true"}, {"q", "1"}}, std::nullopt},
        {"all=true waives the root where the route takes it", with_all, std::nullopt, {{"all", "true"}},
         "/p?all=true"},
        {"a root counts even when it is not sent", accepting, "i", {{"project_root", "--x"}}, "/a/i"},
        {"no parameters at all", with_all, std::nullopt, {}, std::nullopt},
        {"only the first placeholder is filled", Json{{"path", "/a/{x}/{y}"}}, "1", {}, "/a/1/{y}"},
    };
    for (const auto& c : cases) EXPECT_EQ(target(c.route, c.value, c.params), c.target) << c.what;
}

// Encoding works on bytes, with upper-case hex digits: the two UTF-8 bytes of one accented letter
// give two escapes. The slash is escaped too, so a value put into a path stays within one segment.
TEST(Routes, PercentEncodingLeavesOnlyTheUnreservedSet) {
    EXPECT_EQ(enc("a b/c"), "a%20b%2Fc");
    EXPECT_EQ(enc("\xc3\xa9"), "%C3%A9");
    EXPECT_EQ(enc("Az09-._~"), "Az09-._~");
    EXPECT_EQ(enc("+,;:@!*'()"), "%2B%2C%3B%3A%40%21%2A%27%28%29");
}

// The contract decides whether there is a reply at all, and the status decides only its ok flag. A
// 200 with plain text is therefore no reply, while a 500 with the right document is one.
TEST(Routes, OnlyALocalReadDocumentIsAReply) {
    // The body is kept as it arrived, surrounding spaces and line break included. Only the judging
    // looks past them.
    EXPECT_EQ(answer(500, " {\"contract\":\"local-read/1\"} \n"),
              (Reply{.body = " {\"contract\":\"local-read/1\"} \n", .ok = false}));
    EXPECT_EQ(answer(204, "{\"contract\":\"local-read/1\",\"n\":1}")->ok, true);
    EXPECT_EQ(answer(200, "plain text"), std::nullopt);
    EXPECT_EQ(answer(200, "{\"contract\":1}"), std::nullopt);
    EXPECT_EQ(answer(200, "[\"local-read/1\"]"), std::nullopt);
    EXPECT_EQ(answer(200, " {\"contract\":\"local-read/1\",\"n\":1} ")->json(),
              Json({{"contract", "local-read/1"}, {"n", 1}}));
    // The document parsed to judge the answer is handed on, not parsed again;
    // a reply made elsewhere parses its body.
    auto kept = answer(200, "{\"contract\":\"local-read/1\",\"n\":2}");
    // Checked before the move below, because json() on its own could not show whether the document
    // was handed on or parsed from the body a second time.
    ASSERT_TRUE(kept && kept->doc);
    EXPECT_EQ(std::move(*kept).json(), Json({{"contract", "local-read/1"}, {"n", 2}}));
    EXPECT_EQ((Reply{.body = " [1] ", .ok = true}).json(), Json::array({1}));
    // A body that does not parse gives no value and does not throw.
    EXPECT_EQ((Reply{.body = "[1", .ok = true}).json(), std::nullopt);

    // Runs of white space become one space and the ends are trimmed, which leaves 80 + 1 + 80 =
    // 161 characters, one over the limit. The first 160 are kept (80 a, the space, 79 b) and the
    // ellipsis is added after them.
    const std::string long_body = "  " + std::string(80, 'a') + " \n\t  " + std::string(80, 'b') + "\n";
    EXPECT_EQ(short_text(long_body), std::string(80, 'a') + " " + std::string(79, 'b') + "\u2026");
    EXPECT_EQ(short_text(" one \r\n two  "), "one two");
    // Exactly 160 characters is still within the limit, so no ellipsis is added.
    EXPECT_EQ(short_text(std::string(160, 'c')), std::string(160, 'c'));
}

// With status 200 the result is judged, and only the boolean true in isError makes a refusal: the
// string "yes" leaves it a result. With 500 an "error" member makes a refusal, a string used as it
// is and any other value dumped as JSON. A body that fits neither pattern gives None, which keeps
// "no usable answer" apart from "the tool said no".
TEST(ToolAnswers, JudgedByStatusResultAndError) {
    struct Case {
        std::uint16_t status;
        std::string body;
        ToolAnswer expected;
    };
    const Json ok_result = {{"isError", false}, {"content", {{{"type", "text"}, {"text", "fine"}}}}};
    // The refusal text is made of the text parts joined by line breaks, so the image part between
    // "a" and "b" leaves no gap. When that text is blank, as with "  ", a fixed sentence stands in
    // for it.
    const Case cases[] = {
        {200, Json{{"result", ok_result}}.dump(), {ToolAnswer::Result{ok_result}}},
        {200, R"({"result":{"isError":true,"content":[{"type":"text","text":"  "}]}})",
         {ToolAnswer::Refusal{"Corvex refused the call."}}},
        {200, R"({"result":{"isError":true,"content":[{"text":"a"},{"type":"image"},{"text":"b"}]}})",
         {ToolAnswer::Refusal{"a\nb"}}},
        {200, R"({"result":{"isError":"yes","content":[]}})",
         {ToolAnswer::Result{Json{{"isError", "yes"}, {"content", Json::array()}}}}},
        {200, R"({"result":null})", {ToolAnswer::Refusal{"Corvex answered without a result."}}},
        {200, R"({})", {ToolAnswer::Refusal{"Corvex answered without a result."}}},
        {200, "not json", {ToolAnswer::None{}}},
        {500, R"({"error":{"code":"x","n":1}})", {ToolAnswer::Refusal{R"({"code":"x","n":1})"}}},
        {500, R"({"error":"no such tool"})", {ToolAnswer::Refusal{"no such tool"}}},
        {500, "<html>", {ToolAnswer::None{}}},
        {403, R"({"other":1})", {ToolAnswer::None{}}},
    };
    for (const auto& c : cases) EXPECT_EQ(tool_answer(c.status, c.body), c.expected) << c.status << " " << c.body;

    // The braces matter here: {{"text", "a"}} builds an object, not a list holding one, so content
    // is not an array and yields no text.
    EXPECT_EQ(tool_text(Json{{"content", {{"text", "a"}}}}), "");
    EXPECT_EQ(tool_text(Json{{"other", 1}}), "");
    // A part whose text is not a string is skipped, and the parts around it are still joined.
    EXPECT_EQ(tool_text(Json{{"content", {{{"text", "a"}}, {{"text", 2}}, {{"text", "c"}}}}}), "a\nc");
}

// Runs the companion's client code against a fake service, then checks three things: the outcome
// returned, the requests the fake received, and the call record kept by label.
class Service : public CompanionTest {
protected:
    // The scenario has to be in place before the service starts, so each test describes all its
    // routes or tools in a single call.
    void serve(const Json& service) {
        fake->scenario({{"service", service}});
        fake->start_service();
    }
    // Gives an empty entry when there is no record or no such label, so a test can expect zero
    // calls without a throw. A check that failed is 0 would also pass for a label never recorded,
    // so pair it with a check of calls.
    CallEntry entry(const std::string& label) const {
        auto rec = calls();
        if (!rec || !rec->labels.count(label)) return {};
        return rec->labels.at(label);
    }
};

TEST_F(Service, ReadsByKindFormTheTargetAndJudgeTheAnswer) {
    serve({{"routes", Json::array({
               {{"kind", "bus.list"}, {"method", "GET"}, {"path", "/v1/local/bus"}, {"params", {"project_root", "limit"}},
                {"project", true}, {"json", local_read({{"kind", "bus.list"}})}},
               {{"kind", "tasks.task"}, {"method", "GET"}, {"path", "/v1/local/tasks/{id}"}, {"status", 500},
                {"json", local_read({{"kind", "error"}})}},
               {{"kind", "plain"}, {"method", "GET"}, {"path", "/v1/local/plain"}, {"body", "  not\n\n a   document "}},
           })}});
    // The parameter x is not in the route's params and must not reach the service. The target
    // checked below shows that it was dropped.
    auto bus = get("bus.list", std::nullopt, {{"project_root", "/w p"}, {"limit", "5"}, {"x", "1"}});
    ASSERT_TRUE(bus);
    EXPECT_TRUE(bus->ok);
    EXPECT_EQ(bus->json()->at("kind"), "bus.list");
    EXPECT_EQ(fake->requests_to("/v1/local/bus").at(0)["target"], "/v1/local/bus?project_root=%2Fw%20p&limit=5");

    // The slash in the value travels as %2F, so "t/1" remains a single id. The 500 carries a
    // local-read document, which makes it a reply with ok false, not a bare status.
    auto task = read_route_within("tasks.task", "t/1", {}, 25s);
    ASSERT_TRUE(task.reply());
    EXPECT_FALSE(task.reply()->ok);
    EXPECT_EQ(fake->requests_to("/v1/local/tasks/t%2F1").size(), 1u);

    // A 200 without a document is reported as a status with its text shortened, so the line breaks
    // and repeated spaces of the body become single spaces.
    auto plain = read_route_within("plain", std::nullopt, {}, 25s);
    EXPECT_EQ(plain.outcome, (RouteRead{RouteRead::Status{.status = 200, .text = "not a document"}}.outcome));

    // Both reads below are turned down from the route table alone. The request count must not
    // move, and the record must not count them either: bus.list stays at one call although it was
    // asked for twice.
    const size_t before = fake->requests().size();
    EXPECT_EQ(read_route_within("bus.list", std::nullopt, {}, 25s).outcome, RouteRead{RouteRead::Unavailable{}}.outcome)
        << "a project route without a root";
    EXPECT_EQ(read_route_within("missing.kind", std::nullopt, {}, 25s).outcome,
              RouteRead{RouteRead::Unavailable{}}.outcome);
    EXPECT_EQ(fake->requests().size(), before);

    EXPECT_EQ(entry("socket GET bus.list").calls, 1u);
    EXPECT_EQ(entry("socket GET bus.list").failed, 0u);
    // A read counts as failed when its reply is not ok, as here, and also when no document came
    // back, as with "plain".
    EXPECT_EQ(entry("socket GET tasks.task").failed, 1u);
    EXPECT_EQ(entry("socket GET plain").failed, 1u);
    EXPECT_EQ(entry("socket GET missing.kind").calls, 0u);
    EXPECT_EQ(reach(), 3) << "answered reads keep the channel";
}

// Three ways of getting no answer are kept apart: silence until the limit, a connection closed
// without a reply, and a connection never made.
TEST_F(Service, AFailedReadIsATimeOutOnlyAfterItsLimit) {
    serve({{"routes", Json::array({
               {{"kind", "silent"}, {"method", "GET"}, {"path", "/v1/local/silent"}, {"silence", true}},
               {{"kind", "closed"}, {"method", "GET"}, {"path", "/v1/local/closed"}, {"close_unanswered", true}},
           })}});
    const auto started = SteadyClock::now();
    // This form is given the socket, the target and the label directly, so it needs no route
    // lookup. The outcome carries the limit that ran out.
    auto silent = read_within(fake->socket(), "/v1/local/silent", "silent", 1000ms);
    EXPECT_GE(SteadyClock::now() - started, 1s);
    EXPECT_EQ(silent.outcome, RouteRead{RouteRead::TimedOut{1000ms}}.outcome);

    // A channel must be held before the next read, or the later check that it was forgotten would
    // prove nothing.
    ASSERT_TRUE(channel_with(Wait::Yes));
    auto closed = read_route_within("closed", std::nullopt, {}, 25s);
    // The service closed without sending a byte, so the status line quoted after the colon is
    // empty.
    EXPECT_EQ(closed.outcome, RouteRead{RouteRead::Failed{Fail::exchange("bad status line: ")}}.outcome);
    EXPECT_EQ(reach(), 0) << "an exchange failure forgets the channel";

    const auto refused_at = SteadyClock::now();
    // No socket exists at this path, so the failure is one of connecting, not of exchange. Writes
    // depend on that difference, since only a failed connection shows that nothing was delivered.
    auto refused = read_within(root() / "nothing.sock", "/v1/local/x", "x", 25s);
    EXPECT_EQ(refused.outcome, RouteRead{RouteRead::Failed{Fail::connect()}}.outcome);
    EXPECT_LT(SteadyClock::now() - refused_at, 10s) << "refused at once, not at the 25 s limit";
}

// A post ends in one of three ways. Answered means a local-read document came back, whatever its
// status. NotOffered means the service did not take the write. Unconfirmed means it may have taken
// effect, so a caller cannot treat it as unsent.
TEST_F(Service, PostsAreAnsweredNotOfferedOrUnconfirmed) {
    // Takes the answer by value and adds the keys that let the client find the route, so each
    // entry below states only what the fake replies.
    auto post_route = [](const char* kind, const char* path, Json answer) {
        answer["kind"] = kind;
        answer["method"] = "POST";
        answer["path"] = path;
        return answer;
    };
    serve({{"routes", Json::array({
               post_route("knowledge.put", "/v1/local/knowledge",
                          {{"params", {"project_root"}}, {"project", true}, {"json", local_read({{"kind", "ack"}})}}),
               post_route("html.missing", "/v1/local/html", {{"status", 404}, {"body", "<html>missing</html>"}}),
               post_route("conflict", "/v1/local/conflict", {{"status", 409}, {"body", "busy"}}),
               post_route("refused", "/v1/local/refused", {{"status", 400}, {"json", local_read({{"kind", "error"}})}}),
               post_route("dropped", "/v1/local/dropped", {{"close_unanswered", true}}),
               post_route("cloud.computer.ack", "/v1/local/cloud/computers/{id}/stop", {{"json", local_read()}}),
           })}});
    // The channel is obtained before the requests are counted, so that setting it up cannot be
    // mistaken for a post having been sent.
    ASSERT_TRUE(channel_with(Wait::Yes));
    const size_t start_requests = fake->requests().size();
    EXPECT_EQ(post("knowledge.put", Json{{"key", "k"}}), Posted{Posted::NotOffered{}});
    EXPECT_EQ(fake->requests().size(), start_requests) << "no root: nothing sent";

    // The root is read from the body: project_root stays in the JSON and is also put in the query,
    // because the route's params name it. The body goes out with its keys in the order they were
    // written.
    auto answered = post_with("knowledge.put", Json{{"project_root", "/w"}, {"key", "k"}}, {{"x-corvex-app-key", "key1"}});
    ASSERT_TRUE(std::holds_alternative<Posted::Answered>(answered.outcome));
    EXPECT_TRUE(std::get<Posted::Answered>(answered.outcome).reply.ok);
    auto sent = fake->requests_to("/v1/local/knowledge").at(0);
    EXPECT_EQ(sent["target"], "/v1/local/knowledge?project_root=%2Fw");
    EXPECT_EQ(sent["body"], R"({"project_root":"/w","key":"k"})");
    // The search includes the line breaks on both sides, so the header must stand as a complete
    // line of its own.
    EXPECT_NE(sent["head"].get<std::string>().find("\r\nx-corvex-app-key: key1\r\n"), std::string::npos);

    // A 404 without a document means no such route, so nothing was written. The posts after it
    // find the channel again without help from the test.
    EXPECT_EQ(post("html.missing", Json::object()), Posted{Posted::NotOffered{}});
    EXPECT_EQ(reach(), 0) << "not answered: the channel is forgotten";
    // Unlike the 404, a 409 without a document does not show that the write was left undone, so it
    // is reported as unconfirmed, with the status in the text.
    EXPECT_EQ(post("conflict", Json::object()), Posted{Posted::Unconfirmed{"the Corvex service answered 409"}});
    auto refused = post("refused", Json::object());
    ASSERT_TRUE(std::holds_alternative<Posted::Answered>(refused.outcome));
    EXPECT_FALSE(std::get<Posted::Answered>(refused.outcome).reply.ok);
    EXPECT_EQ(reach(), 3) << "an answer keeps the channel";
    EXPECT_EQ(post("dropped", Json::object()), Posted{Posted::Unconfirmed{"bad status line: "}})
        << "it may have arrived, so it is never 'not offered'";

    // Here the caller names the path template as well as the kind. Both must match an offered
    // route: the same kind with /start in place of /stop is not offered.
    EXPECT_TRUE(std::holds_alternative<Posted::Answered>(
        post_at("cloud.computer.ack", "/v1/local/cloud/computers/{id}/stop", "pc 1", Json::object()).outcome));
    EXPECT_EQ(fake->requests_to("/v1/local/cloud/computers/pc%201/stop").size(), 1u);
    EXPECT_EQ(post_at("cloud.computer.ack", "/v1/local/cloud/computers/{id}/start", "pc", Json::object()),
              Posted{Posted::NotOffered{}});
    // Posting by path skips the project check. The body has no root, which made post() refuse this
    // same route above, yet this one is sent and answered.
    EXPECT_TRUE(std::holds_alternative<Posted::Answered>(
        post_path("knowledge.put", "/v1/local/knowledge", Json::object()).outcome));

    auto rec = calls();
    // Still one call, because the post without a root was never sent and so never recorded.
    EXPECT_EQ(rec->labels.at("socket POST knowledge.put").calls, 1u);
    // An answer that is not ok counts as a failure in the record, even though the outcome is
    // Answered.
    EXPECT_EQ(rec->labels.at("socket POST refused").failed, 1u);
    // The label holds the template and not the filled path, so calls for different ids add up
    // under one entry.
    EXPECT_EQ(rec->labels.at("socket POST /v1/local/cloud/computers/{id}/stop").failed, 0u);
    EXPECT_EQ(rec->labels.at("socket POST /v1/local/knowledge").calls, 1u);
}

// The same answers are judged in two ways. tool_call() reads the result for its caller, while
// tool_write() asks whether the write took place and gives the outcomes of a post.
TEST_F(Service, ToolCallsAndToolWrites) {
    auto tool = [](int status, Json body) { return Json{{"status", status}, {"json", std::move(body)}}; };
    serve({{"tools",
            {{"no_result", tool(200, {{"result", nullptr}})},
             {"error_500", tool(500, {{"error", "locked"}})},
             {"created", tool(201, {{"result", {{"content", Json::array()}}}})},
             {"missing", {{"status", 404}, {"body", "no such tool"}}},
             {"refuses", tool(200, {{"result", {{"isError", true}, {"content", {{{"text", "denied"}}}}}}})}}}});

    // A tool the fake has no built-in answer for: it echoes the arguments.
    auto read = tool_call("notes_read", Json{{"path", "a.txt"}}, "/w");
    ASSERT_TRUE(std::holds_alternative<ToolAnswer::Result>(read.outcome));
    EXPECT_EQ(tool_text(std::get<ToolAnswer::Result>(read.outcome).value), R"({"path": "a.txt"})");
    // The project root travels beside the arguments, not inside them.
    EXPECT_EQ(fake->requests_to("/v1/tools/call").at(0)["body"],
              R"({"name":"notes_read","arguments":{"path":"a.txt"},"projectRoot":"/w"})");
    EXPECT_EQ(tool_call("refuses", Json::object(), std::nullopt), ToolAnswer{ToolAnswer::Refusal{"denied"}});

    // For a write, a 200 without a result is unconfirmed. The judging of tool answers calls the
    // same body a refusal, but here the tool may already have done its work.
    EXPECT_EQ(tool_write("no_result", Json::object(), std::nullopt), Posted{Posted::Unconfirmed{std::string(kNoResultWrite)}});
    auto locked = tool_write("error_500", Json::object(), std::nullopt);
    ASSERT_TRUE(std::holds_alternative<Posted::Answered>(locked.outcome));
    // The reply carries the body as the service sent it, not the error text taken out of it.
    EXPECT_EQ(std::get<Posted::Answered>(locked.outcome).reply, (Reply{.body = R"({"error": "locked"})", .ok = false}));
    // This 201 even holds a result, yet it does not confirm the write, and the record counts it as
    // failed.
    EXPECT_EQ(tool_write("created", Json::object(), std::nullopt),
              Posted{Posted::Unconfirmed{"the Corvex service answered 201"}});
    EXPECT_EQ(tool_write("missing", Json::object(), std::nullopt), Posted{Posted::NotOffered{}});
    // The service did answer, so the write counts as answered. The refusal itself is found only
    // inside the reply's body.
    auto refused = tool_write("refuses", Json::object(), std::nullopt);
    ASSERT_TRUE(std::holds_alternative<Posted::Answered>(refused.outcome));
    EXPECT_TRUE(std::get<Posted::Answered>(refused.outcome).reply.ok) << "a tool-level refusal is an ok reply";

    auto rec = calls();
    EXPECT_EQ(rec->labels.at("socket POST tool notes_read").calls, 1u);
    EXPECT_EQ(rec->labels.at("socket POST tool created").failed, 1u);

    fake->stop_services();
    EXPECT_EQ(tool_write("no_result", Json::object(), std::nullopt), Posted{Posted::NotOffered{}})
        << "a refused connection proves nothing was sent";
}

// A service that does not present valid capabilities gives no channel, but its socket stays known,
// which is the state reach() reports as 2. Tool calls need no route table, so they still go
// through.
TEST_F(Service, AToolCallUsesTheCachedSocketEvenWithoutCapabilities) {
    serve({{"capabilities", {{"kind", "not capabilities"}}}});
    EXPECT_EQ(channel_with(Wait::Yes), std::nullopt);
    EXPECT_EQ(reach(), 2);
    auto got = tool_call("ctx_read", Json::array({1}), std::nullopt);
    EXPECT_TRUE(std::holds_alternative<ToolAnswer::Result>(got.outcome));
}

}  // namespace
}  // namespace corvex::instance
