// A session's gateway usage (transcript and the gateway's statistics, with
// their 15 s cache) and the day's savings (60 s cache), against the shared
// fake companion on its command line.
#include "attach/gateway_usage.hpp"

#include <gtest/gtest.h>

#include "gateway_use_fixture.hpp"
#include "session_data/reader.hpp"

namespace corvex::gateway_usage {
namespace {

using test::J;
using test::local;

// Serves both as the default session id of a request and as the transcript's file name, which is
// how the two are matched.
constexpr const char* kSession = "0a1b2c3d-0000-4000-8000-00000000abcd";

Json stats_doc(Json saved, Json input, Json more = Json::object()) {
    Json doc = local({{"kind", "session.stats"}, {"tokens", {{"saved", std::move(saved)}, {"input", std::move(input)}}}});
    // Extra fields go in at the top level after wrapping, and one with the same name replaces the
    // earlier value.
    for (auto& [k, v] : more.items()) doc[k] = v;
    return doc;
}

class SessionUsage : public test::GatewayUseTest {
protected:
    void SetUp() override {
        // The base fixture has to be set up first, because the next call already uses it. With the
        // service down, the answers come from the command line the fake companion plays.
        GatewayUseTest::SetUp();
        service_down();
    }
    // Companion answers: the kinds it reads, then one document per id.
    void answers(const std::vector<std::pair<std::string, Json>>& by_id, bool offered = true) const {
        // The capabilities answer decides whether statistics are asked for at all: with offered
        // false its kinds are empty, and the usage reports unsupported. Each call sets a whole new
        // scenario, so ids from an earlier one are gone.
        Json cli = Json::array();
        cli.push_back({{"args", {"capabilities", "--json"}},
                       {"json", {{"kind", "capabilities"}, {"routes", Json::array()},
                                 {"kinds", offered ? Json({"session.stats"}) : Json::array()}}}});
        for (const auto& [id, doc] : by_id)
            cli.push_back({{"args", {"session", "stats", "--json", "--session", id}}, {"json", doc}});
        fake->scenario({{"cli", cli}});
    }
    // Counts runs with exactly these arguments. This is how the tests tell a kept answer from a
    // new question.
    int asked(const std::string& id) const { return runs_of({"session", "stats", "--json", "--session", id}); }

    // A transcript of the session in Claude Code's folder with three failing
    // runs of one command.
    void transcript() const {
        // Each call and its result share an id, c0 to c2, and sit on lines of their own. That
        // gives three calls in total and one failing command with a count of 3.
        std::string text;
        for (int i = 0; i < 3; ++i) {
            const std::string id = "c" + std::to_string(i);
            text += Json{{"timestamp", "2026-04-01"},
                         {"message", {{"content", {{{"type", "tool_use"}, {"id", id}, {"name", "Bash"}, {"input", {{"command", "make"}}}}}}}}}
                        .dump() + "\n";
            text += Json{{"timestamp", "2026-04-01"},
                         {"message", {{"content", {{{"type", "tool_result"}, {"tool_use_id", id}, {"content", "[exit:2]"}}}}}}}
                        .dump() + "\n";
        }
        // The folder name is derived from the project path, so the transcript is found only when
        // the request's cwd is that same project.
        test::write_file(home() / ".claude" / "projects" / session_data::slug(project.string()) / (std::string(kSession) + ".jsonl"), text);
    }
    // The defaults describe a valid request, and args overrides single fields, so a test names
    // only what it changes.
    Result<Json> usage_of(Json args) const {
        Json payload = {{"cwd", project.string()}, {"id", kSession}, {"key", "own"}, {"known", Json::array()}};
        for (auto& [k, v] : args.items()) payload[k] = v;
        return command("corvex_usage", payload);
    }
};

TEST_F(SessionUsage, TheIdIsCheckedFirstThenTheHost) {
    // Every request here has a bad host as well, so the message shows which check ran first. 65
    // characters are too many and a dot is refused, although session_env accepts both.
    for (std::string id : {std::string(65, 'a'), std::string("ab/cd"), std::string("ab.cd"), std::string("")}) {
        auto got = usage_of({{"id", id}, {"host", "-bad host"}});
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, "bad session id");
    }
    auto got = usage_of({{"host", "-bad host"}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "invalid host");
    EXPECT_TRUE(fake->log().empty()) << "nothing was asked";

    // A host session: its mirror cannot be had yet, so the empty record.
    got = usage_of({{"host", "box"}});
    // A host without data is no error: the caller gets a complete record with its default values.
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, to_json(Usage{}));
}

TEST_F(SessionUsage, TheGatewaysNumbersReplaceTheTranscriptsWaste) {
    transcript();
    answers({{"own", stats_doc(120, 900,
                               J(R"({"cor_sessions":["cv-1",5,"cv-2"],"waste":{
                                   "repeated_reads":{"top":[{"path":"/a","reads":3},{"path":"/b","reads":4},{"path":"/c","reads":9},{"reads":4294967300}]},
                                   "failing_commands":{"top":[{"command":"x","failures":3,"last_at":"2026-05-01"},{"command":"y","failures":2,"last_at":"2026-06-01"}]}}})"))}});
    // The word local and an empty host both mean this computer, and both use the same kept answer.
    for (std::string host : {"local", ""}) {
        auto got = usage_of({{"host", host}});
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ((*got)["found"], true);
        EXPECT_EQ((*got)["shell"], 0);
        EXPECT_EQ((*got)["all_calls"], 3);
        EXPECT_EQ((*got)["saved"], 120);
        EXPECT_EQ((*got)["original"], 900);
        // The number 5 in the list is skipped, and the ids around it keep their order.
        EXPECT_EQ((*got)["cv_ids"], Json({"cv-1", "cv-2"}));
        // Rereads carry no time, so they come after the failing command,
        // among themselves by count; a count is its low 32 bits.
        EXPECT_EQ((*got)["waste"].dump(),
                  R"([{"kind":"failing","target":"x","count":3,"ts":"2026-05-01"},)"
                  R"({"kind":"reread","target":"/c","count":9,"ts":""},{"kind":"reread","target":"/b","count":4,"ts":""},)"
                  R"({"kind":"reread","target":"","count":4,"ts":""}])");
        EXPECT_EQ((*got)["stats"], "ok");
        EXPECT_EQ((*got)["stats_why"], nullptr);
    }
    EXPECT_EQ(asked("own"), 1) << "the second call came within 15 s";
    // The clock is moved in two steps to hit the border: at 14 s the answer is still used, at
    // exactly 15 s the companion is asked again.
    usage_later(std::chrono::seconds(14));
    ASSERT_TRUE(usage_of({}));
    EXPECT_EQ(asked("own"), 1);
    usage_later(std::chrono::seconds(1));
    ASSERT_TRUE(usage_of({}));
    EXPECT_EQ(asked("own"), 2);

    // Without this the answer kept a moment ago would be returned and the new document would not
    // be read.
    gateway_usage::testing::reset();
    // Token counts have to be whole and not negative, so 1.5 and -3 both become null, not rounded
    // or zero. The document has no waste, and the empty list still replaces the failing command in
    // the transcript.
    answers({{"own", stats_doc(1.5, -3)}});
    auto got = usage_of({});
    EXPECT_EQ((*got)["saved"], nullptr);
    EXPECT_EQ((*got)["original"], nullptr);
    EXPECT_EQ((*got)["waste"], Json::array());
}

TEST_F(SessionUsage, UnsupportedKeepsTheTranscriptsWaste) {
    transcript();
    answers({}, false);
    // The malformed id between two good ones is dropped without failing the request.
    auto got = usage_of({{"known", {"k1", "bad id", "k2"}}});
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["stats"], "unsupported");
    EXPECT_EQ((*got)["stats_why"], "The installed Corvex cannot show a session's statistics yet. It comes with a Corvex update.");
    EXPECT_EQ((*got)["cv_ids"], Json({"k1", "k2"}));
    // With no gateway document to replace it, the waste comes from the transcript: the command
    // make, failed three times, with the date of its lines.
    EXPECT_EQ((*got)["waste"].dump(), R"([{"kind":"failing","target":"make","count":3,"ts":"2026-04-01"}])");
}

TEST_F(SessionUsage, KnownIdsAddUpWhenTheOwnKeyGivesNothing) {
    const Json refused = local({{"kind", "error"}, {"error", {{"message", "no such session"}}}});
    // k3 has a saved count but no input, so it adds to neither sum: 10 + 20 gives 30 and 100 + 200
    // gives 300. Counting its 5 would set savings against an original that lacks them.
    answers({{"own", refused}, {"k1", stats_doc(10, 100)}, {"k2", stats_doc(20, 200)}, {"k3", stats_doc(5, nullptr)}});
    auto got = usage_of({{"known", {"k1", "k2", "k3"}}});
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["found"], false) << "no transcript";
    EXPECT_EQ((*got)["saved"], 30);
    EXPECT_EQ((*got)["original"], 300);
    EXPECT_EQ((*got)["stats"], "ok");
    EXPECT_EQ((*got)["stats_why"], nullptr);
    // k3 stays in the list although its numbers were not used.
    EXPECT_EQ((*got)["cv_ids"], Json({"k1", "k2", "k3"}));

    answers({{"own", refused}});
    gateway_usage::testing::reset();
    got = usage_of({{"known", {"k9"}}});
    EXPECT_EQ((*got)["stats"], "none");
    EXPECT_EQ((*got)["saved"], nullptr);
    // When no known id helps either, the reason shown is the message from the session's own key.
    EXPECT_EQ((*got)["stats_why"], "no such session");
}

// Ids are checked before the list is cut to eight. Here 11 of the 13 are valid, the one of 128
// characters and id0 to id9, and the last eight start at id2.
TEST(SessionUsageIds, KnownIdsAreTheLastEightValidOnes) {
    std::vector<std::string> known = {"with space", std::string(129, 'a'), std::string(128, 'b')};
    for (int i = 0; i < 10; ++i) known.push_back("id" + std::to_string(i));
    EXPECT_EQ(known_ids(known), (std::vector<std::string>{"id2", "id3", "id4", "id5", "id6", "id7", "id8", "id9"}));
    EXPECT_EQ(known_ids({std::string(128, 'b'), "a.b:c_d-e"}), (std::vector<std::string>{std::string(128, 'b'), "a.b:c_d-e"}));
}

TEST_F(SessionUsage, TheCacheIsEmptiedPastTwoHundredFiftySixIds) {
    answers({{"v1", stats_doc(1, 1)}, {"v2", stats_doc(2, 2)}});
    stats_answer("v1");
    // Ids the companion is never asked about still take a place.
    for (int i = 0; i < 256; ++i) stats_answer("not valid " + std::to_string(i));
    stats_answer("v1");
    EXPECT_EQ(asked("v1"), 1);
    stats_answer("v2");  // 257 held: emptied before it is stored
    stats_answer("v2");
    // Asked again because storing v2 emptied the cache, while v2 itself, stored after that, is
    // still held and was asked only once.
    stats_answer("v1");
    EXPECT_EQ(asked("v1"), 2);
    EXPECT_EQ(asked("v2"), 1);
}

// ---------------------------------------------------------------------------

class DailySavings : public test::GatewayUseTest {
protected:
    // The route has to appear in the capabilities as well as in the service's answers; gain uses
    // this one description for the first and scripts the second beside it.
    static Json gain_route() {
        return {{"kind", "gain.daily"}, {"method", "GET"}, {"path", "/v1/local/gain/daily"}, {"params", {"days"}}};
    }
    void gain(const Json& doc) {
        service_up({{"service",
                     {{"capabilities", caps({gain_route()})},
                      {"routes", {{{"method", "GET"}, {"path", "/v1/local/gain/daily"}, {"json", doc}}}}}}});
    }
    std::size_t gain_asked() const { return fake->requests_to("/v1/local/gain/daily").size(); }
};

// The text has to have the exact form of a date: slashes, missing hyphens, an extra digit and a
// letter are each refused. The command still succeeds, with ok false and the date echoed, so a
// caller has to look at ok and not only at the result.
TEST_F(DailySavings, BadDatesAskNothingAndAreNotKept) {
    for (std::string date : {"2026/01/02", "20260102", "2026-01-022", "2026-01-0x"}) {
        auto got = command("corvex_today", {{"date", date}});
        ASSERT_TRUE(got);
        EXPECT_EQ(got->dump(), R"({"ok":false,"error":"bad date","date":")" + date +
                                   R"(","input":null,"saved":null,"commands":null,"usd":null,"source":null})");
    }
    EXPECT_TRUE(fake->log().empty());
}

TEST_F(DailySavings, FromTheGainDocumentKeptAMinute) {
    // The date 2026-05-02 appears twice, and the later row wins whole: 800, 300 and 7 are
    // reported, not the first row's values or a sum.
    gain(local(J(R"({"kind":"gain.daily","days":[
        {"date":"2026-05-02","input_tokens":1,"tokens_saved":1,"commands":1,"saved_usd":9},
        {"date":"2026-05-03","input_tokens":5000,"tokens_saved":1200,"saved_usd":0.5},
        {"date":"2026-05-02","input_tokens":800,"tokens_saved":300,"commands":7,"saved_usd":1.005}]})")));
    // 1.005 has no exact binary form and is stored slightly below that value, so two decimals give
    // $1.00 and not $1.01.
    EXPECT_EQ(to_json(today("2026-05-02")).dump(),
              R"({"ok":true,"error":null,"date":"2026-05-02","input":800,"saved":300,"commands":7,"usd":"$1.00","source":"gain.daily"})");
    EXPECT_EQ(fake->requests_to("/v1/local/gain/daily")[0]["query"], "days=2");
    EXPECT_EQ(to_json(today("2026-05-02")), to_json(today("2026-05-02")));
    EXPECT_EQ(gain_asked(), 1u);

    EXPECT_EQ(to_json(today("2026-05-03")).dump(),
              R"({"ok":true,"error":null,"date":"2026-05-03","input":5000,"saved":1200,"commands":null,"usd":"$0.50","source":"gain.daily"})");
    // A day absent from a good document counts as a day without use: input and saved are 0, but
    // commands and usd stay null.
    EXPECT_EQ(to_json(today("2026-05-04")).dump(),
              R"({"ok":true,"error":null,"date":"2026-05-04","input":0,"saved":0,"commands":null,"usd":null,"source":"gain.daily"})");
    today("2026-05-02");
    // Only one date is held at a time. The requests were for the 2nd, 3rd, 4th and the 2nd again,
    // which makes four.
    EXPECT_EQ(gain_asked(), 4u) << "another date in between replaced the kept answer";
    // The minute ends at exactly 60 s: one more second after these 59 leads to a new request.
    usage_later(std::chrono::seconds(59));
    today("2026-05-02");
    EXPECT_EQ(gain_asked(), 4u);
    usage_later(std::chrono::seconds(1));
    today("2026-05-02");
    EXPECT_EQ(gain_asked(), 5u);
}

// The statistics hold no savings, so they are worked out as input minus output: 1000 - 300 gives
// 700. For the next day 1000 - 1200 would be below zero, and 0 is reported. No amount in dollars
// is derived.
TEST_F(DailySavings, FromTheStatisticsWhenNoGainDocument) {
    service_down();
    fake->scenario({{"cli",
                     {{{"args", {"stats", "json"}},
                       {"json", J(R"({"daily":[{"date":"2026-05-02","input_tokens":1000,"output_tokens":300,"commands":4},
                                                {"date":"2026-05-03","input_tokens":1000,"output_tokens":1200}]})")}}}}});
    EXPECT_EQ(to_json(today("2026-05-02")).dump(),
              R"({"ok":true,"error":null,"date":"2026-05-02","input":1000,"saved":700,"commands":4,"usd":null,"source":"stats"})");
    EXPECT_EQ(to_json(today("2026-05-03")).dump(),
              R"({"ok":true,"error":null,"date":"2026-05-03","input":1000,"saved":0,"commands":null,"usd":null,"source":"stats"})");

    fake->scenario({{"cli", {{{"args", {"stats", "json"}}, {"stdout", "no json\n"}}}}});
    // Asks for a date not used before, because the answer kept for 2026-05-03 would hide the
    // changed scenario.
    EXPECT_EQ(today("2026-05-05").error, "Corvex gave no stats document.");
}

TEST_F(DailySavings, AMissingCompanionIsKeptTooAndTheCommandAnswers) {
    service_down();
    // The program has to be gone before the first question, as that answer is the one that will be
    // kept.
    fs::remove(fake->program());
    auto got = command("corvex_today", {{"date", "2026-05-02"}});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->dump(),
              R"({"ok":false,"error":"cor-vex is not on the login PATH.","date":"2026-05-02","input":null,"saved":null,"commands":null,"usd":null,"source":null})");
    fs::copy_file(test::FakeCorvex::source(), fake->program());
    // The program is back by now, yet failures are kept as long as good answers, so a companion
    // just installed may go unnoticed until the minute is over.
    EXPECT_EQ(today("2026-05-02").error, "cor-vex is not on the login PATH.") << "the same answer for a minute";
}

}  // namespace
}  // namespace corvex::gateway_usage
