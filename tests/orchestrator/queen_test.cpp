// The bridge to the front end: questions by id answered through the
// queen_reply command, their limits, cancellation and the app's exit, the
// tool-call payload, and the two askers of other parts of the app (the
// edit-overlap guard and the secret requests) answered the same way.
#include "orchestrator/queen.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "orchestrator/caller.hpp"
#include "overlap/overlap.hpp"
#include "support/answer_check.hpp"
#include "support/event_host.hpp"
#include "support/fixtures.hpp"
#include "support/recording_host.hpp"

namespace corvex::queen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Plays both sides of the bridge at once: ask puts a question on a second thread, where it blocks,
// nth waits for the event that carries it, and answer sends queen_reply through a real Dispatcher.
// Tests wait for the event before they reply, cancel or release, because until then the question
// may not be waiting yet.
class QueenBridge : public test::TempHomeTest {
protected:
    // The questions here are the bridge's own, of no tool: their payloads are free.
    const test::UncheckedEvents m_free_payloads;
    void SetUp() override {
        TempHomeTest::SetUp();
        // The expected payloads number the questions from 1, so ids left over from an earlier test
        // in the same process would break them.
        reset_for_tests();
        auto registry = std::make_shared<command::Registry>();
        register_commands(*registry);
        dispatcher = std::make_unique<command::Dispatcher>(registry, &host);
    }
    void TearDown() override {
        // The dispatcher goes first, since it was built from the registry with the bridge's
        // commands and points at host.
        dispatcher.reset();
        reset_for_tests();
        TempHomeTest::TearDown();
    }
    // The payload of the `n`th event named `name`, once it was emitted.
    Json nth(const std::string& name, std::size_t n = 1) {
        auto count = [&](const std::vector<test::Event>& events) {
            return static_cast<std::size_t>(
                std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.name == name; }));
        };
        // The event comes from another thread, so its arrival is awaited before the list is
        // walked. The check is not fatal: if the event never comes, the walk finds nothing and a
        // null Json is returned.
        EXPECT_TRUE(host.wait_until([&](const auto& events) { return count(events) >= n; }));
        std::size_t seen = 0;
        for (const auto& e : host.events())
            if (e.name == name && ++seen == n) return e.payload;
        return Json();
    }
    // An accepted reply yields null, even for an id nobody waits for. A rejected one yields the
    // text "no answer", so a comparison with null fails instead of passing by accident.
    Json answer(const Json& args) {
        auto a = test::invoke(*dispatcher, "queen_reply", args);
        EXPECT_TRUE(a.value) << a.rejection;
        return a.value.value_or(Json("no answer"));
    }
    std::future<Result<Json>> ask(command::Event event, Json payload, std::chrono::nanoseconds limit = 60s,
                                  std::shared_ptr<Cancel> cancel = {}) {
        // The arguments are copied into the thread, as the caller's own may be gone when it runs.
        // The future of std::async waits in its destructor, so a test that stops early without
        // answering still blocks until the question ends, at worst for its limit.
        return std::async(std::launch::async, [=, this] { return ask_frontend(&host, event, payload, limit, cancel); });
    }
    test::EventHost host;
    std::unique_ptr<command::Dispatcher> dispatcher;
};

TEST_F(QueenBridge, AnswersReachTheirQuestionByIdAndAnErrorWins) {
    auto first = ask("queen-permit", Json{{"id", "theirs"}, {"x", 1}});
    EXPECT_EQ(nth("queen-permit").dump(), R"({"id":1,"x":1})");  // an existing id keeps its place
    // Asked only after the first event was seen. The questions run on threads of their own, and
    // this order is what makes them ids 1 and 2.
    auto second = ask("queen-permit", Json{{"x", 2}});
    EXPECT_EQ(nth("queen-permit", 2).dump(), R"({"x":2,"id":2})");
    EXPECT_EQ(answer(Json{{"id", 99}, {"result", 1}}), Json(nullptr));  // nobody waits: ignored
    // Question 2 is answered before question 1, so the id alone must pick the waiter. This reply
    // has both a result and an error: the waiter gets the error's text and the result is dropped.
    EXPECT_EQ(answer(Json{{"id", 2}, {"result", {{"allow", true}}}, {"error", "Denied here."}}), Json(nullptr));
    // With neither result nor error the question still succeeds, and its value is null.
    EXPECT_EQ(answer(Json{{"id", 1}}), Json(nullptr));
    auto got2 = second.get();
    ASSERT_FALSE(got2);
    EXPECT_EQ(got2.error().message, "Denied here.");
    auto got1 = first.get();
    ASSERT_TRUE(got1);
    EXPECT_EQ(*got1, Json(nullptr));
    // A second answer for an answered id changes nothing and still succeeds.
    EXPECT_EQ(answer(Json{{"id", 1}, {"result", 5}}), Json(nullptr));
    EXPECT_EQ(waiting(), 0u);
    EXPECT_FALSE(test::invoke(*dispatcher, "queen_reply", Json{{"result", 1}}).value);  // the id is required
}

TEST_F(QueenBridge, ALateAnswerFindsNobody) {
    // Nobody replies within the 30 ms, so the limit itself has to end the question and take it off
    // the waiting list.
    auto late = ask("queen-tool", Json::object(), 30ms);
    const Json q = nth("queen-tool");
    auto got = late.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, kNoAnswer);
    EXPECT_EQ(waiting(), 0u);
    EXPECT_EQ(answer(Json{{"id", q["id"]}, {"result", "too late"}}), Json(nullptr));
}

TEST_F(QueenBridge, ACancelledQuestionEndsAtOnce) {
    auto cancel = std::make_shared<Cancel>();
    // With a limit of 600 s, a prompt end can only come from the cancel, which also has its own
    // message, kCancelled.
    auto asked = ask("queen-tool", Json::object(), 600s, cancel);
    nth("queen-tool");
    cancel->cancel();
    auto got = asked.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, kCancelled);
    EXPECT_EQ(waiting(), 0u);
}

TEST_F(QueenBridge, TheExitReleasesEveryWaiter) {
    auto a = ask("queen-tool", Json::object(), 600s);
    auto b = ask("overlap-check", Json::object(), 600s);
    nth("queen-tool");
    nth("overlap-check");
    // Both waiters have about 600 s left, so ending within 10 s shows that release_all woke them
    // and not their limits.
    const auto before = std::chrono::steady_clock::now();
    release_all();
    EXPECT_EQ(a.get().error().message, kNoAnswer);
    EXPECT_EQ(b.get().error().message, kNoAnswer);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    // Asked after the exit began: no event, the same answer.
    const auto events = host.events().size();
    // Called on the test's own thread: if the question were accepted here, the test would hang for
    // 600 s.
    EXPECT_EQ(ask_frontend(&host, "queen-tool", Json::object(), 600s).error().message, kNoAnswer);
    EXPECT_EQ(host.events().size(), events);
}

TEST_F(QueenBridge, ToolCallsCarryTheirCallerAndTokenBudget) {
    using caller::Kind;
    struct Case {
        Kind kind;
        std::string session;
        std::string tool;
        std::optional<std::string> env;
        std::string payload;
    };
    // Payloads are compared as text, so the order of the keys counts too. A positive whole number
    // in the variable becomes _max_tokens: " 12000 " is trimmed to 12000 and "+5" gives 5, while
    // 0, -5, 12k, ++12000, an empty value and an unset variable add nothing. The Queen's row gets
    // no _max_tokens although its value is valid. The Queen's session is sent as ws_session, the
    // Worker's as caller, and the Lead is marked with lead.
    const std::vector<Case> cases = {
        {Kind::Queen, "aa", "cloud_status", "12000",
         R"({"tool":"cloud_status","args":{"a":1},"agent":false,"verified":{"session":"aa","kind":"queen","pid":7,"pid_source":"socket"},"ws_session":"aa","id":1})"},
        {Kind::Worker, "bb", "cloud_session", " 12000 ",
         R"({"tool":"cloud_session","args":{"a":1,"_max_tokens":12000},"agent":true,"verified":{"session":"bb","kind":"worker","pid":7,"pid_source":"socket"},"caller":"bb","id":2})"},
        {Kind::Lead, "", "cloud_overview", "+5",
         R"({"tool":"cloud_overview","args":{"a":1,"_max_tokens":5},"agent":true,"verified":{"session":"","kind":"lead","pid":7,"pid_source":"socket"},"lead":true,"id":3})"},
        {Kind::External, "", "cloud_messages", "0",
         R"({"tool":"cloud_messages","args":{"a":1},"agent":true,"verified":{"session":"","kind":"external","pid":7,"pid_source":"socket"},"id":4})"},
        {Kind::External, "", "cloud_messages", "-5",
         R"({"tool":"cloud_messages","args":{"a":1},"agent":true,"verified":{"session":"","kind":"external","pid":7,"pid_source":"socket"},"id":5})"},
        {Kind::External, "", "cloud_messages", "12k",
         R"({"tool":"cloud_messages","args":{"a":1},"agent":true,"verified":{"session":"","kind":"external","pid":7,"pid_source":"socket"},"id":6})"},
        {Kind::External, "", "cloud_messages", "++12000",
         R"({"tool":"cloud_messages","args":{"a":1},"agent":true,"verified":{"session":"","kind":"external","pid":7,"pid_source":"socket"},"id":7})"},
        {Kind::External, "", "cloud_messages", "",
         R"({"tool":"cloud_messages","args":{"a":1},"agent":true,"verified":{"session":"","kind":"external","pid":7,"pid_source":"socket"},"id":8})"},
        {Kind::External, "", "cloud_messages", std::nullopt,
         R"({"tool":"cloud_messages","args":{"a":1},"agent":true,"verified":{"session":"","kind":"external","pid":7,"pid_source":"socket"},"id":9})"},
    };
    // The host keeps the events of earlier rows, so row n reads the nth queen-tool event; the ids
    // 1 to 9 in the payloads grow in step.
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        // Declared before call, so the variable stays set until the call has finished. The lambda
        // also holds who by reference, which is why who comes before call as well.
        test::ScopedEnv env("MAX_MCP_OUTPUT_TOKENS", c.env);
        const caller::Caller who{c.session, 7, "socket", c.kind};
        auto call = std::async(std::launch::async,
                               [&] { return call_frontend(&host, c.tool, Json{{"a", 1}}, who); });
        const Json q = nth("queen-tool", ++n);
        EXPECT_EQ(q.dump(), c.payload);
        answer(Json{{"id", q["id"]}, {"result", "done"}});
        EXPECT_EQ(*call.get(), Json("done"));
    }
}

// A hook request of the edit-overlap guard.
class HookRequest final : public overlap::Request {
public:
    explicit HookRequest(std::string body) : m_body(std::move(body)) {}
    std::optional<std::string> ws_session() const override { return "ws1"; }
    Result<std::string> body(std::size_t) override { return m_body; }
    // Nothing is sent from here: the test reads the Answer that overlap::check returns.
    void respond(const overlap::Answer&) override {}

private:
    std::string m_body;
};

TEST_F(QueenBridge, TheOverlapGuardAsksThroughTheBridge) {
    const Json hook = {{"tool_name", "Edit"}, {"tool_input", {{"file_path", "/w/a.cpp"}}}, {"session_id", "cc"},
                       {"cwd", "/w"}};
    // The check blocks until the test replies, so it needs its own thread. The request is built
    // inside the lambda and so lives exactly as long as the check.
    auto checked = std::async(std::launch::async, [&] {
        HookRequest request(hook.dump());
        return overlap::check(&host, request, true, frontend_asker());
    });
    const Json q = nth("overlap-check");
    EXPECT_EQ(q["files"][0]["path"], "/w/a.cpp");
    // The decision and reason of this reply come out as permissionDecision and
    // permissionDecisionReason in the body that the hook gets.
    answer(Json{{"id", q["id"]}, {"result", {{"decision", "deny"}, {"reason", "B edits it."}}}});
    EXPECT_EQ(checked.get().body,
              R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"B edits it."}})");
}

TEST_F(QueenBridge, ASecretRequestAsksItsCheckThroughTheBridge) {
    const caller::Caller worker{"bb", 7, "socket", caller::Kind::Worker};
    auto call = std::async(std::launch::async, [&] {
        return call_frontend(&host, "cloud_request_secret", Json{{"name", "API_KEY"}, {"purpose", "Deploy."}}, worker);
    });
    // This tool asks with a secret-check event that carries the caller's session and kind. An
    // error in the reply ends the call with that text, and the loop at the end makes sure no
    // queen-tool event went out as well.
    const Json q = nth("secret-check");
    EXPECT_EQ(q["session"], "bb");
    EXPECT_EQ(q["kind"], "worker");
    answer(Json{{"id", q["id"]}, {"error", "The app could not check this call."}});
    auto got = call.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "The app could not check this call.");
    for (const auto& e : host.events()) EXPECT_NE(e.name, "queen-tool");
}

TEST_F(QueenBridge, TokensNeverReachTheLogsOrTheEvents) {
    // Refusals of a connection that presents a marker token, logged before and after the logbook is known.
    const std::string marker = "feedfacefeedfacefeedfacefeedfacefeedfacefeedfacefeedfacefeedface";
    // The fixture resets the bridge through the queen namespace's function; the caller registry
    // has its own, called here by its full name.
    caller::reset_for_tests();
    class NoWorld final : public caller::World {
    public:
        std::optional<caller::Pid> local_root(const std::string&) override { return std::nullopt; }
        bool descends(caller::Pid, caller::Pid) override { return false; }
        std::optional<std::string> master_alias(caller::Pid) override { return std::nullopt; }
        std::expected<std::pair<caller::Pid, caller::Pid>, std::string> host_check(const std::string&,
                                                                                   const std::string&,
                                                                                   const std::string&) override {
            return std::unexpected(std::string("no"));
        }
    } world;
    const std::string lead_marker = "cloud-lead-" + marker;
    testing::internal::CaptureStderr();
    // The first pass logs without a logbook and the second with one, so both ways of logging meet
    // the token, once bare and once inside the lead marker.
    for (bool with_logbook : {false, true}) {
        if (with_logbook) caller::init(root(), root() / "logbook");
        for (const caller::Knock& k : {caller::Knock{.token = marker, .queen_route = true},
                                       caller::Knock{.lead = lead_marker}}) {
            auto out = caller::establish(k, 5, world);
            // std::get throws if the connection was identified, so the test can't go on without a
            // refusal to log.
            auto& r = std::get<caller::Refusal>(out);
            caller::log_refusal(caller::refusal_event("tools/call", "", r.subject, r.pid_label, r.reason));
        }
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // The refusal line has to be there first; in an empty capture the missing marker would prove
    // nothing. The logbook is checked in the same way below.
    EXPECT_NE(err.find("cloud tool refused: "), std::string::npos);
    EXPECT_EQ(err.find(marker), std::string::npos);
    std::string logged;
    for (const auto& e : fs::recursive_directory_iterator(root() / "logbook"))
        if (e.is_regular_file()) logged += test::read_file(e.path());
    EXPECT_NE(logged.find("cloud.refused"), std::string::npos);
    EXPECT_EQ(logged.find(marker), std::string::npos);
    for (const auto& e : host.events()) EXPECT_EQ(e.payload.dump().find(marker), std::string::npos);
    // The registry was given a logbook inside this test's temporary folder, which must not carry
    // over to later tests.
    caller::reset_for_tests();
}

}  // namespace
}  // namespace corvex::queen
