// The savings and spend report: the document built from the companion's
// answers, the day count, the one-minute reuse, one build at a time, and the
// command that answers it.
#include "gateway/report.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "app/command_modules.hpp"
#include "app/state_setup.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "../companion/companion_fixture.hpp"
#include "gateway/testing.hpp"
#include "support/recording_host.hpp"

namespace corvex::evidence {
namespace {

using namespace std::chrono_literals;
using test::CompanionTest;

// Good and bad values are mixed in one document to show that a bad figure costs just itself, not
// its section: tokens_saved 12.5 is not whole and total_commands -3 is negative, so both become
// null while their neighbours stay.
TEST(ReportDoc, FiguresAreTakenOrLeftNull) {
    Sources s;
    s.gain = Json{{"summary", {{"tokens_saved", 12.5}, {"input_tokens", 900}, {"total_commands", -3},
                               {"gain_rate_pct", 40}, {"avoided_usd", 1.25}, {"model", {{"model_key", "m-1"}}}}}};
    // Rows come out by falling cost: b 7.0, a 2.5, d 2.5, the nameless one 1.0, c 0.0. The tie
    // between a and d keeps the order of the input. Within a row, unusable values get a default
    // instead of null: 1.5 requests become 0, the text "9" costs 0.0 and so sorts last, "yes" is
    // not a true estimate, and a missing name is shown as "?".
    s.spend = Json{{"available", true}, {"total_usd", 12},
                   {"per_model", {{{"model", "a"}, {"requests", 3}, {"cost_usd", 2.5}},
                                  {{"model", "b"}, {"requests", 1.5}, {"cost_usd", 7}, {"pricing_estimated", true}},
                                  {{"model", "c"}, {"cost_usd", "9"}},
                                  {{"model", "d"}, {"requests", 2}, {"cost_usd", 2.5}, {"pricing_estimated", "yes"}},
                                  {{"requests", 1}, {"cost_usd", 1}}}}};
    s.daily = Json{{"kind", "gain.daily"}, {"days", {{{"day", "2024-03-01"}}}}};
    // The kind is right but "projects" is not an array, so that section is null. The sections
    // never set here, spend_projects and agents, are null as well.
    s.projects = Json{{"kind", "gain.projects"}, {"projects", "none"}};
    s.capabilities = true;
    // The dumped text also pins the number forms: sums and rates are written as floating point (12
    // becomes 12.0, 40 becomes 40.0), while counts stay whole.
    EXPECT_EQ(report_doc(5, 7, s).dump(),
              R"({"at":5,"days":7,)"
              R"("totals":{"tokens_saved":null,"input_tokens":900,"commands":null,"rate_pct":40.0,"avoided_usd":1.25,"model":"m-1"},)"
              R"("spend":{"available":true,"total_usd":12.0,"per_model":[)"
              R"({"model":"b","requests":0,"cost_usd":7.0,"estimated":true},)"
              R"({"model":"a","requests":3,"cost_usd":2.5,"estimated":false},)"
              R"({"model":"d","requests":2,"cost_usd":2.5,"estimated":false},)"
              R"({"model":"?","requests":1,"cost_usd":1.0,"estimated":false},)"
              R"({"model":"c","requests":0,"cost_usd":0.0,"estimated":false}]},)"
              R"("daily":[{"day":"2024-03-01"}],"projects":null,"spend_projects":null,"agents":null,"capabilities":true})");

    // Here a whole section falls away: a summary that is no object gives null totals, and an
    // "available" that is no boolean gives a null spend.
    Sources thin;
    thin.gain = Json{{"summary", "none"}};
    thin.spend = Json{{"available", "yes"}};
    EXPECT_EQ(report_doc(0, 1, thin).dump(),
              R"({"at":0,"days":1,"totals":null,"spend":null,"daily":null,"projects":null,"spend_projects":null,"agents":null,"capabilities":false})");
    // A boolean false still makes a section. The text "3" becomes a null total, and a per_model
    // without rows becomes an empty list.
    thin.spend = Json{{"available", false}, {"total_usd", "3"}, {"per_model", {}}};
    EXPECT_EQ(report_doc(0, 1, thin)["spend"].dump(), R"({"available":false,"total_usd":null,"per_model":[]})");
}

// Counts outside 1 to 366 are moved to the nearer end, not refused.
TEST(ReportDoc, DayCounts) {
    EXPECT_EQ(clamp_days(0), 1u);
    EXPECT_EQ(clamp_days(1), 1u);
    EXPECT_EQ(clamp_days(366), 366u);
    EXPECT_EQ(clamp_days(1000), 366u);
}

// The finished report outlives a call, so it is cleared both before and after each test. Otherwise
// a test could be handed the report of the one before it and count no build.
class Report : public CompanionTest {
protected:
    void SetUp() override {
        CompanionTest::SetUp();
        testing::reset_report();
        serve();
    }
    void TearDown() override {
        testing::reset_report();
        CompanionTest::TearDown();
    }

    // The companion's command line; `caps` false: no capabilities document.
    void serve(bool caps = true, double spend_delay = 0) const {
        Json cli = Json::array();
        if (caps) {
            // The verbs are given in both forms a capabilities document may use: a plain string
            // for the gain verbs, and an object with its "via" list for the spend verb.
            cli.push_back({{"args", {"capabilities", "--json"}},
                           {"json", {{"kind", "capabilities"}, {"routes", Json::array()},
                                     {"commands", {{"gain", {"daily", "by-project"}},
                                                   {"spend", {Json{{"verb", "by-project"}, {"via", {"cli"}}}}}}}}}});
        }
        cli.push_back({{"args", {"gain", "--json"}}, {"json", {{"summary", {{"tokens_saved", 10}}}}}});
        // The delay sits on a run that a build makes once, so it keeps that build under way while
        // other callers arrive.
        cli.push_back({{"args", {"spend", "--json"}}, {"delay", spend_delay},
                       {"json", {{"available", true}, {"per_model", Json::array()}}}});
        // A prefix match is needed because the day count follows as a last argument and differs
        // between tests.
        cli.push_back({{"args", {"gain", "--daily", "--json", "--days"}}, {"match", "prefix"},
                       {"json", {{"kind", "gain.daily"}, {"days", {1, 2}}}}});
        cli.push_back({{"args", {"gain", "--by-project", "--json"}},
                       {"json", {{"kind", "gain.projects"}, {"projects", {"p"}}}}});
        cli.push_back({{"args", {"spend", "--json", "--by-project"}},
                       {"json", {{"kind", "spend.projects"}, {"projects", {"q"}}}}});
        fake->scenario({{"cli", std::move(cli)}});
    }

    // One build runs this command once, so its count is the number of builds. The by-project run
    // starts with the same two words and must not be counted, which holds because the whole
    // argument list is compared.
    int builds() const { return fake->count({"spend", "--json"}); }
};

TEST_F(Report, ABuildReadsEverySection) {
    auto doc = report(7, false);
    EXPECT_EQ(doc["days"], 7);
    EXPECT_EQ(doc["totals"]["tokens_saved"], 10);
    EXPECT_EQ(doc["spend"]["available"], true);
    EXPECT_EQ(doc["daily"], Json({1, 2}));
    EXPECT_EQ(doc["projects"], Json({"p"}));
    EXPECT_EQ(doc["spend_projects"], Json({"q"}));
    EXPECT_EQ(doc["capabilities"], true);
    EXPECT_GT(doc["at"].get<std::uint64_t>(), 1'700'000'000'000u);
    // The day count has to reach the command line, not just the "days" member of the document.
    EXPECT_EQ(fake->count({"gain", "--daily", "--json", "--days", "7"}), 1);
    EXPECT_EQ(fake->count({"gain", "--json"}), 1);
}

TEST_F(Report, WithoutCapabilitiesOnlyTheDirectRunsAnswer) {
    // This replaces the scenario from SetUp. The by-project and daily answers are still on offer,
    // so the nulls below come from the build not asking, which the zero counts confirm for
    // by-project.
    serve(false);
    auto doc = report(7, false);
    EXPECT_EQ(doc["capabilities"], false);
    EXPECT_EQ(doc["totals"]["tokens_saved"], 10);
    EXPECT_FALSE(doc["spend"].is_null());
    EXPECT_TRUE(doc["daily"].is_null() && doc["projects"].is_null() && doc["spend_projects"].is_null());
    EXPECT_EQ(fake->count({"gain", "--by-project", "--json"}), 0);
    EXPECT_EQ(fake->count({"spend", "--json", "--by-project"}), 0);
}

TEST_F(Report, AReportIsReusedForAMinuteForTheSameDays) {
    auto first = report(7, false);
    EXPECT_EQ(report(7, false), first);
    EXPECT_EQ(builds(), 1);
    // The clock stands at 59 s here and at 61 s after the next step, on either side of the 60 s
    // limit.
    advance(59s);
    EXPECT_EQ(report(7, false), first);
    EXPECT_EQ(builds(), 1);
    advance(2s);
    report(7, false);
    EXPECT_EQ(builds(), 2) << "built again after 60 s";

    report(7, true);
    EXPECT_EQ(builds(), 3) << "force builds again within the minute";
    // Asking for 30 days is the fourth build and pushes out the 7-day report, so the next call for
    // 7 days has to be the fifth, although no time has passed.
    report(30, false);
    report(7, false);
    EXPECT_EQ(builds(), 5) << "the one slot held only the 30-day report";
}

TEST_F(Report, CallersThatWaitedTakeTheReportBuiltMeanwhile) {
    // With a one-second delay the first build is still running when the other two threads start.
    serve(true, 1.0);
    // Each variable is written by one thread and read after that thread is joined, so no lock is
    // needed.
    Json a, b, c;
    std::thread first([&] { a = report(7, false); });
    // The others come while the first one's build is under way.
    for (int i = 0; i < 3000 && builds() == 0; ++i) std::this_thread::sleep_for(10ms);
    std::thread second([&] { b = report(7, false); });
    std::thread forced([&] { c = report(7, true); });
    first.join();
    second.join();
    forced.join();
    // One build for three callers: the forced call would start its own if it had not waited for
    // one of the same days.
    EXPECT_EQ(builds(), 1);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c) << "a forced call that waited for a build of its days takes it";
}

TEST_F(Report, TheCommandTakesDaysAndForce) {
    auto registry = std::make_shared<command::Registry>();
    app::register_all_commands(*registry);
    test::RecordingHost host;
    command::Dispatcher d(registry, &host);
    d.manage(app::make_app_state({.data_dir = app_data()}));

    // Absent and null both mean 14 days, while numbers out of range are clamped as in the direct
    // call.
    const std::pair<const char*, int> cases[] = {
        {R"({})", 14}, {R"({"days":null,"force":null})", 14}, {R"({"days":0})", 1}, {R"({"days":1000})", 366}};
    for (const auto& [args, days] : cases) {
        auto answer = test::invoke(d, "cv_report", test::json_payload(args), 30s);
        ASSERT_TRUE(answer.value) << args << answer.rejection;
        EXPECT_EQ((*answer.value)["days"], days) << args;
        // The second case asks for 14 days again and the count is still 1, because it gets the
        // report kept from the first. The other two cases need a build of their own.
        EXPECT_EQ(fake->count({"gain", "--daily", "--json", "--days", std::to_string(days)}), 1) << args;
    }
    // Text is not converted to a number, and the rejection names the argument at fault.
    auto bad = test::invoke(d, "cv_report", test::json_payload(R"({"days":"7"})"));
    EXPECT_FALSE(bad.value);
    EXPECT_NE(bad.rejection.find("days"), std::string::npos) << bad.rejection;
    // In the same way 1 is not taken for true.
    EXPECT_EQ(test::invoke(d, "cv_report", test::json_payload(R"({"force":1})")).value, std::nullopt);
}

}  // namespace
}  // namespace corvex::evidence
