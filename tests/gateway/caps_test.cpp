// The capabilities document: the running service's own first, else the
// command line's, remembered 120 s (a failure 6 hours); and one document of a
// kind by either way.
#include "gateway/health.hpp"

#include <gtest/gtest.h>

#include "companion/instance.hpp"
#include "gateway_fixture.hpp"

namespace corvex::health {
namespace {

using namespace std::chrono_literals;
using test::GatewayTest;

class Caps : public GatewayTest {
protected:
    int cli_runs() const { return runs_of({"capabilities", "--json"}); }
    // Sets what the fake program prints for this one command. Together with cli_runs it lets a
    // test tell a remembered answer from a fresh one, even when both are equal.
    void cli_answers(const Json& doc) const {
        fake->scenario({{"cli", {{{"args", {"capabilities", "--json"}}, {"json", doc}}}}});
    }
};

TEST_F(Caps, ACommandLineDocumentIsKeptTwoMinutes) {
    service_down();
    const Json doc = caps(Json::array(), {{"kinds", {"a"}}});
    cli_answers(doc);
    EXPECT_EQ(health::caps(), doc);
    EXPECT_EQ(health::caps(), doc);
    // A few seconds short of the limit: the calls themselves take real time
    // (a companion run each), which the injected clock adds to.
    later(110s);
    EXPECT_EQ(health::caps(), doc);
    EXPECT_EQ(cli_runs(), 1);
    // 110 s and 11 s make 121 s, just past the limit. The document is the same as before, so the
    // run count is what proves it was fetched again.
    later(11s);
    EXPECT_EQ(health::caps(), doc);
    EXPECT_EQ(cli_runs(), 2);
}

TEST_F(Caps, AFailureIsKeptSixHours) {
    service_down();
    // The command itself answers here, but with a document of kind "error", which has to count as
    // a failure.
    cli_answers({{"kind", "error"}, {"error", {{"message", "old"}}}});
    EXPECT_EQ(health::caps(), std::nullopt);
    // Six hours are 21600 s, so this stops 10 s short, and the 11 s added further down pass the
    // limit.
    later(21590s);
    EXPECT_EQ(health::caps(), std::nullopt);
    EXPECT_EQ(cli_runs(), 1) << "a document of another kind is a failure, remembered";
    later(11s);
    cli_answers(caps(Json::array()));
    EXPECT_TRUE(health::caps());
    EXPECT_EQ(cli_runs(), 2);

    // The good document stored just above is still fresh, so without this call the next one would
    // be answered from memory.
    forget_caps();
    EXPECT_TRUE(health::caps());
    EXPECT_EQ(cli_runs(), 3) << "an emptied slot asks again";
}

TEST_F(Caps, WithoutACompanionNothingRunsForSixHours) {
    service_down();
    fs::remove(fake->program());
    // With the program removed, the fake cannot log a run, so attempts are counted from the
    // instance's own call record. A missing record or label means zero.
    const auto attempts = [] {
        auto record = instance::calls();
        if (!record) return std::uint64_t{0};
        auto it = record->labels.find("cli capabilities");
        return it == record->labels.end() ? std::uint64_t{0} : it->second.calls;
    };
    EXPECT_EQ(health::caps(), std::nullopt);
    EXPECT_EQ(health::caps(), std::nullopt);
    later(3h);
    EXPECT_EQ(health::caps(), std::nullopt);
    // Three calls over three hours make one attempt: a program that cannot be started is
    // remembered like any other failure.
    EXPECT_EQ(attempts(), 1u);
}

TEST_F(Caps, TheRunningServiceWinsAndIsNeverStored) {
    // Puts a failure into memory first, so the test can show that a running service is asked in
    // spite of it.
    cli_answers({{"kind", "error"}});
    service_down();
    EXPECT_EQ(health::caps(), std::nullopt);
    instance::set_held(false);

    const Json own = caps(Json::array(), {{"version", "from-the-service"}});
    // The command line keeps answering with an error, so a match with `own` can come from the
    // service alone.
    service_up({{"service", {{"capabilities", own}}}, {"cli", {{{"args", {"capabilities", "--json"}}, {"json", {{"kind", "error"}}}}}}});
    EXPECT_EQ(health::caps(), own) << "over a remembered failure";
    EXPECT_EQ(cli_runs(), 1);

    fake->stop_services();
    instance::invalidate();
    service_down();
    EXPECT_EQ(health::caps(), std::nullopt) << "the service's document was not stored";
    // Still one run: the service's answer neither replaced nor cleared the remembered failure.
    EXPECT_EQ(cli_runs(), 1);
}

TEST_F(Caps, KindDocumentByServiceOrCommandLine) {
    service_down();
    const std::vector<std::string> argv = {"doctor", "--json"};
    EXPECT_EQ(kind_doc(std::nullopt, "doctor", "run", "doctor.report", argv, {}, 5s), std::nullopt);
    EXPECT_EQ(runs_of(argv), 0) << "no service and no capabilities: the command does not run";

    const Json report = {{"kind", "doctor.report"}, {"checks", Json::array()}};
    fake->scenario({{"cli", {{{"args", argv}, {"json", report}}}}});
    // A verb can be listed as an object with its ways in "via", or as a plain string. The first
    // form here names just the socket, so the command must not run although the fake would answer
    // it; the plain string permits the command line.
    const Json by_socket = Json::parse(R"({"commands":{"doctor":[{"verb":"run","via":["socket"]}]}})");
    const Json by_cli = Json::parse(R"({"commands":{"doctor":["run"]}})");
    EXPECT_EQ(kind_doc(by_socket, "doctor", "run", "doctor.report", argv, {}, 5s), std::nullopt);
    EXPECT_EQ(kind_doc(by_cli, "doctor", "run", "doctor.report", argv, {}, 5s), report);
    // The same command prints the same report, but its "kind" is not the one asked for, so the
    // result is dropped.
    EXPECT_EQ(kind_doc(by_cli, "doctor", "run", "doctor.other", argv, {}, 5s), std::nullopt) << "another kind";

    instance::set_held(false);
    const Json served = {{"kind", "update.status"}, {"contract", "local-read/1"}, {"current", "1.2.3"}};
    service_up({{"service",
                 {{"capabilities", caps({get_route("update.status", "/v1/local/update", {"channel"})})},
                  {"routes", {{{"method", "GET"}, {"path", "/v1/local/update"}, {"json", served}}}}}}});
    // No capabilities are passed in, yet the running service lists a route for this kind, so the
    // document comes from there. The parameter pair becomes the query "channel=stable", and the
    // run count below shows that the command line stayed unused.
    EXPECT_EQ(kind_doc(std::nullopt, "update", "status", "update.status", {"update", "status", "--json"},
                       {{"channel", "stable"}}, 5s),
              served);
    EXPECT_EQ(fake->requests_to("/v1/local/update").at(0)["query"], "channel=stable");
    EXPECT_EQ(runs_of({"update", "status", "--json"}), 0);
}

}  // namespace
}  // namespace corvex::health
