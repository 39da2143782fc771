#include "queen_reg/queen_reg.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>

#include "base/base64.hpp"
#include "companion/instance_testing.hpp"
#include "support/fake_corvex.hpp"
#include "support/fixtures.hpp"
#include "support/recording_host.hpp"

namespace corvex::queen_reg {
namespace {
using namespace std::chrono_literals;

const Instance kHere{};
const Instance kHostA{"a.example"};
const Instance kHostB{"b.example"};
const std::string kId = "sess-0001";

// A registry on a hand-moved clock whose sends answer from a script.
struct Scripted {
    Clock::time_point now = Clock::time_point(1000h);
    std::deque<Sent> answers;
    struct Call {
        Instance inst;
        bool add;
        std::string id, name;
    };
    std::vector<Call> calls;
    std::vector<Notice> notices;
    std::function<void()> during_send;
    Registry reg{[this](const Instance& i, bool add, const std::string& id, const std::string& name) {
                     calls.push_back({i, add, id, name});
                     if (during_send) during_send();
                     Sent s = answers.empty() ? Sent::confirmed() : answers.front();
                     if (!answers.empty()) answers.pop_front();
                     return s;
                 },
                 [this](const Notice& n) { notices.push_back(n); }, [this] { return now; }};

    void run() { reg.run_due(now); }
    Entry entry(const Instance& i, const std::string& id = kId) { return reg.entries().at({id, i}); }
};

TEST(QueenRegistry, RegistrationOutcomesNoticesAndRetries) {
    Scripted s;
    s.reg.started(kId, kHere, "Derar");
    s.run();
    ASSERT_EQ(s.calls.size(), 1u);
    EXPECT_TRUE(s.calls[0].add);
    EXPECT_EQ(s.calls[0].name, "Derar");
    EXPECT_EQ(s.entry(kHere).state, State::Registered);
    EXPECT_TRUE(s.notices.empty()) << "a first success is silent";
    EXPECT_EQ(s.reg.next_due(), std::nullopt);
    s.run();
    EXPECT_EQ(s.calls.size(), 1u) << "a registered entry is not sent again";

    // Failures back off 5, 10, 20, 40, 60, 60 s; one notice per reason.
    s.reg.reconnected(kId);
    const std::vector<std::pair<std::string, std::uint64_t>> steps = {
        {"down", 5}, {"down", 10}, {"down", 20}, {"other", 40}, {"other", 60}, {"other", 60}};
    std::vector<Notice> want;
    for (const auto& [why, secs] : steps) {
        s.answers.push_back(Sent::failed(why));
        s.run();
        Entry e = s.entry(kHere);
        EXPECT_EQ(e.state, State::Failed);
        EXPECT_EQ(e.due - s.now, std::chrono::seconds(secs)) << why;
        if (want.empty() || want.back().why != why) want.push_back({kId, std::nullopt, State::Failed, why, secs});
        s.run();  // not due yet: nothing sent
        s.now = e.due;
    }
    EXPECT_EQ(s.calls.size(), 7u);
    EXPECT_EQ(s.notices, want);

    // Unsupported: told once per reason, asked again every 300 s.
    s.notices.clear();
    s.answers = {Sent::unsupported("old"), Sent::unsupported("old")};
    s.run();
    EXPECT_EQ(s.entry(kHere).due - s.now, 300s);
    s.now += 300s;
    s.run();
    EXPECT_EQ(s.notices, (std::vector<Notice>{{kId, std::nullopt, State::Unsupported, "old", std::nullopt}}));
    // A success after a notice is announced, once.
    s.now += 300s;
    s.run();
    s.reg.reconnected(kId);
    s.run();
    EXPECT_EQ(s.notices.size(), 2u);
    EXPECT_EQ(s.notices.back(), (Notice{kId, std::nullopt, State::Registered, std::nullopt, std::nullopt}));
}

TEST(QueenRegistry, RemovalsMovesAndStaleOutcomes) {
    Scripted s;
    // A removal with a place reaches a registration this process never made;
    // a confirmed or unsupported removal is deleted silently.
    for (Sent answer : {Sent::confirmed(), Sent::unsupported("old")}) {
        EXPECT_TRUE(s.reg.ended(kId, kHostA));
        s.answers = {answer};
        s.run();
        EXPECT_FALSE(s.calls.back().add);
        EXPECT_EQ(s.calls.back().inst, kHostA);
        EXPECT_TRUE(s.reg.entries().empty());
    }
    EXPECT_FALSE(s.reg.ended(kId, std::nullopt)) << "nothing to match";
    EXPECT_TRUE(s.notices.empty());

    // Moving from host A to host B removes A and registers B.
    s.reg.started(kId, kHostA, "Derar");
    s.run();
    s.calls.clear();
    s.reg.started(kId, kHostB, "Derar");
    EXPECT_EQ(s.entry(kHostA).state, State::Removing);
    EXPECT_EQ(s.entry(kHostB).state, State::Pending);
    s.run();
    ASSERT_EQ(s.calls.size(), 2u);
    EXPECT_EQ(s.reg.entries().size(), 1u);
    EXPECT_EQ(s.entry(kHostB).state, State::Registered);

    // A removal gives up at its 20th failure.
    s.notices.clear();
    s.reg.ended(kId, std::nullopt);
    for (int i = 0; i < 20; ++i) {
        s.answers.push_back(Sent::failed("gone"));
        s.run();
        if (i < 19) s.now = s.entry(kHostB).due;
    }
    EXPECT_TRUE(s.reg.entries().empty());
    EXPECT_EQ(s.notices, (std::vector<Notice>{{kId, "b.example", State::Removing, "gone", 5},
                                              {kId, "b.example", State::Removing,
                                               "gone; given up after 20 tries", std::nullopt}}));

    // An outcome that comes back after its entry was requeued is dropped.
    s.reg.started(kId, kHere, "Derar");
    s.answers = {Sent::failed("late")};
    s.during_send = [&] { s.reg.ended(kId, std::nullopt); };
    s.notices.clear();
    s.run();
    s.during_send = nullptr;
    EXPECT_EQ(s.entry(kHere).state, State::Removing);
    EXPECT_EQ(s.entry(kHere).attempts, 0u);
    EXPECT_TRUE(s.notices.empty());
}

TEST(QueenRegistry, JudgeAnswers) {
    const std::string listed = R"({"kind":"queens.list","queens":[{"session_id":"sess-0001"}]})";
    const std::string empty = R"({"kind":"queens.list","queens":[]})";
    const std::string no_list = "Corvex on the host did not list the session (HTTP ";
    const std::string no_removal = "Corvex on the host did not confirm the removal (HTTP ";
    struct JudgeCase {
        bool add;
        std::int64_t status;
        std::string body;
        Sent want;
    };
    const std::vector<JudgeCase> cases = {
        {true, 200, listed, Sent::confirmed()},
        {true, 204, empty, Sent::failed(no_list + "204)")},
        {true, 400, listed, Sent::failed(no_list + "400)")},
        {false, 200, empty, Sent::confirmed()},
        {false, 200, listed, Sent::failed(no_removal + "200)")},
        {true, 200, "not json", Sent::failed(no_list + "200)")},
        {true, 200, R"({"kind":"other","queens":[{"session_id":"sess-0001"}]})", Sent::failed(no_list + "200)")},
        {true, 200, R"({"kind":"queens.list","queens":{}})", Sent::failed(no_list + "200)")},
        {true, 200, R"({"kind":"error","error":{"code":"denied","message":"no"}})", Sent::failed("denied: no")},
        {false, 0, R"({"error":"broken"})", Sent::failed("internal: broken")},
    };
    for (const auto& c : cases) EXPECT_EQ(judge(c.add, kId, c.status, c.body), c.want) << c.body;
}

TEST(QueenRegistry, NoticeEventAndLines) {
    struct LineCase {
        Notice n;
        std::string view;
        std::string err;
    };
    const std::vector<LineCase> cases = {
        {{kId, std::nullopt, State::Registered, std::nullopt, std::nullopt},
         "Registered as Orchestrator with Corvex on this computer.", "queen registration sess-0001 at local: Registered \n"},
        {{kId, "h1", State::Unsupported, "too old", std::nullopt},
         "Not registered as Orchestrator on h1: too old. Bus posts as the Orchestrator are marked unverified there "
         "until Corvex is updated.",
         "queen registration sess-0001 at h1: Unsupported too old\n"},
        {{kId, std::nullopt, State::Failed, "x\x1b[31my\r\nz\xc2\x9b", 10},
         "Not registered as Orchestrator with Corvex on this computer: x[31myz. Trying again in 10 s.", ""},
        {{kId, std::nullopt, State::Failed, std::nullopt, std::nullopt},
         "Not registered as Orchestrator with Corvex on this computer: no reason given.", ""},
        {{kId, "h1", State::Removing, "gone", 5},
         "Could not remove the Orchestrator registration on h1: gone. Trying again in 5 s.", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(terminal_line(c.n), "\r\n\x1b[2m[Corvex] " + c.view + "\x1b[0m\r\n");
        if (!c.err.empty()) {
            EXPECT_EQ(stderr_line(c.n), c.err);
        }
    }
    EXPECT_EQ(to_json(Notice{kId, "h1", State::Failed, "w", 20}).dump(),
              R"({"session_id":"sess-0001","host":"h1","state":"failed","why":"w","retry_s":20})");
    EXPECT_EQ(to_json(Notice{kId, std::nullopt, State::Registered, std::nullopt, std::nullopt}).dump(),
              R"({"session_id":"sess-0001","host":null,"state":"registered","why":null,"retry_s":null})");
}

TEST(QueenRegistry, SessionIdsAndDelays) {
    for (const std::string& ok : std::vector<std::string>{"abcdefgh", "A.b:c_d-9", std::string(128, 'x')}) EXPECT_TRUE(session_id_ok(ok)) << ok;
    for (const std::string& bad : std::vector<std::string>{"abcdefg", std::string(129, 'x'), "abcd/efgh", "abcd efgh", "abcdefg\xc3\xa9"})
        EXPECT_FALSE(session_id_ok(bad)) << bad;
    const std::vector<std::uint32_t> secs = {5, 10, 20, 40, 60, 60, 60};
    for (std::uint32_t n = 0; n < secs.size(); ++n) EXPECT_EQ(delay(n).count(), secs[n]) << n;
    EXPECT_EQ(delay(UINT32_MAX).count(), 60);
}

TEST(QueenRegistry, NotifyEmitsTheEventAndTheViewsLine) {
    test::RecordingHost host;
    testing::set_app(&host);
    ::testing::internal::CaptureStderr();
    notify(Notice{kId, "h1", State::Failed, "bad\x1b]0;title\x07 news", 40});
    const std::string err = ::testing::internal::GetCapturedStderr();
    testing::set_app(nullptr);
    notify(Notice{kId, std::nullopt, State::Registered, std::nullopt, std::nullopt});  // stderr only
    EXPECT_EQ(err, "queen registration sess-0001 at h1: Failed bad\x1b]0;title\x07 news\n");
    const auto events = host.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, "queen-registration");
    EXPECT_EQ(events[0].second.dump(),
              R"({"session_id":"sess-0001","host":"h1","state":"failed","why":"bad\u001b]0;title\u0007 news","retry_s":40})");
    EXPECT_EQ(events[1].first, "pty-output");
    EXPECT_EQ(events[1].second["id"], kId);
    EXPECT_EQ(base64::decode(events[1].second["data"].get<std::string>()).value_or(""),
              "\r\n\x1b[2m[Corvex] Not registered as Orchestrator with Corvex on h1: bad]0;title news. Trying again in "
              "40 s.\x1b[0m\r\n");
}

class QueenRegThread : public test::TempHomeTest {};

// How long the registration thread sleeps once it has settled into a sleep
// of at least `least`: a round that the thread is still finishing (woken by
// a message, say) is waited out rather than read as no sleep at all.
std::chrono::milliseconds settled_wait(std::chrono::milliseconds least) {
    for (int i = 0; i < 100; ++i) {
        const auto r = testing::rounds();
        if (testing::current_wait().value_or(0ms) >= least) break;
        if (!testing::wait_rounds(r, 30s)) break;
    }
    return testing::current_wait().value_or(0ms);
}

TEST_F(QueenRegThread, EveryEntryPointCutsTheHoursSleepShort) {
    wake();
    const std::vector<std::pair<const char*, std::function<void()>>> entry_points = {
        {"wake", [] { wake(); }},
        // No window in tests: the handle stays empty.
        {"init", [] { init(nullptr); }},
        {"reconnected", [] { reconnected("no-such-session"); }},
        {"queen_started", [] { queen_started("thread-test-1", std::nullopt, "Derar"); }},
        {"agent", [] { agent("thread-test-2", AgentPhase::Stopped, true); }},
        {"ended", [] { ended("thread-test-1", std::nullopt); }},
    };
    // Nothing queued: the thread sleeps an hour.
    EXPECT_GE(settled_wait(3599s), 3599s);
    for (const auto& [name, call] : entry_points) {
        // Wait until the thread sleeps long (an hour, or 300 s after an
        // entry found no companion here), so only the call can wake it in time.
        ASSERT_GE(settled_wait(299s), 299s) << name;
        const auto before = testing::rounds();
        call();
        EXPECT_TRUE(testing::wait_rounds(before, 30s)) << name << " did not wake the thread";
    }
}

class QueenRegLocal : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        fake = std::make_unique<test::FakeCorvex>(bin(), root());
    }
    void TearDown() override {
        fake.reset();
        TempHomeTest::TearDown();
    }
    std::unique_ptr<test::FakeCorvex> fake;
};

Json queens_route(const char* path, Json answer) {
    answer["kind"] = "queens.list";
    answer["method"] = "post";
    answer["path"] = path;
    return answer;
}

Json listing(bool with_session) {
    Json queens = Json::array();
    if (with_session) queens.push_back({{"session_id", kId}, {"name", "Derar"}});
    return {{"contract", "local-read/1"}, {"kind", "queens.list"}, {"queens", queens}};
}

TEST_F(QueenRegLocal, SendsThroughThisComputersCompanion) {
    const std::string unsupported =
        "this computer's Corvex does not offer Orchestrator registration (its service is not running, or it is "
        "older than 3.12.3)";
    EXPECT_EQ(send(kHere, true, kId, "Derar"), Sent::unsupported(unsupported)) << "no service";
    fake->scenario({{"service", {{"routes", Json::array()}}}});
    fake->start_service();
    struct LocalCase {
        const char* what;
        bool add;
        Json routes;
        Sent want;
    };
    const Json refusal = {{"contract", "local-read/1"}, {"kind", "error"}, {"error", {{"code", "denied"}, {"message", "no"}}}};
    const std::vector<LocalCase> cases = {
        {"no registration route", true, Json::array(), Sent::unsupported(unsupported)},
        {"only the removal route", true,
         Json::array({queens_route("/v1/local/queens/remove", {{"json", listing(false)}})}),
         Sent::unsupported(unsupported)},
        {"listed", true, Json::array({queens_route("/v1/local/queens", {{"json", listing(true)}})}), Sent::confirmed()},
        {"not listed", true, Json::array({queens_route("/v1/local/queens", {{"json", listing(false)}})}),
         Sent::failed("Corvex on the host did not list the session (HTTP 200)")},
        {"listed with a non-2xx status", true,
         Json::array({queens_route("/v1/local/queens", {{"status", 500}, {"json", listing(true)}})}),
         Sent::failed("Corvex on the host did not list the session (HTTP 400)")},
        {"a refusal", true, Json::array({queens_route("/v1/local/queens", {{"status", 403}, {"json", refusal}})}),
         Sent::failed("denied: no")},
        {"not JSON", true, Json::array({queens_route("/v1/local/queens", {{"status", 502}, {"body", "<html>"}})}),
         Sent::failed("not confirmed (the Corvex service answered 502)")},
        {"removed", false, Json::array({queens_route("/v1/local/queens/remove", {{"json", listing(false)}})}),
         Sent::confirmed()},
        {"still listed after removal", false,
         Json::array({queens_route("/v1/local/queens/remove", {{"json", listing(true)}})}),
         Sent::failed("Corvex on the host did not confirm the removal (HTTP 200)")},
    };
    for (const auto& c : cases) {
        fake->scenario({{"service", {{"routes", c.routes}}}});
        instance::testing::reset();
        EXPECT_EQ(send(kHere, c.add, kId, "Derar"), c.want) << c.what;
    }
    auto added = fake->requests_to("/v1/local/queens");
    ASSERT_FALSE(added.empty());
    EXPECT_EQ(Json::parse(added.back()["body"].get<std::string>()), (Json{{"session_id", kId}, {"name", "Derar"}}));
    auto removed = fake->requests_to("/v1/local/queens/remove");
    ASSERT_FALSE(removed.empty());
    EXPECT_EQ(Json::parse(removed.back()["body"].get<std::string>()), (Json{{"session_id", kId}}));

    // A companion that never answers: not confirmed, after the client's limit.
    fake->scenario({{"service", {{"routes", Json::array({queens_route("/v1/local/queens", {{"silence", true}})})}}}});
    instance::testing::reset();
    const Sent silent = send(kHere, true, kId, "Derar");
    EXPECT_EQ(silent.kind, Sent::Kind::Failed);
    EXPECT_EQ(silent.why.rfind("not confirmed (", 0), 0u) << silent.why;
}

}  // namespace
}  // namespace corvex::queen_reg
