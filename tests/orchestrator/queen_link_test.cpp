// The Orchestrator's link as the rest of the app reaches it: before its slot
// is filled the stand-in's rights and checks, afterwards the caller state's;
// the catalogue filled apart is listed by whichever link is in place, in
// either order.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "agents/neighbours.hpp"
#include "orchestrator/caller.hpp"
#include "orchestrator/queen.hpp"
#include "support/fixtures.hpp"

namespace corvex::queen {
namespace {

using agents::CallerKind;

const std::string Q = "aaaa1111";

// Session Q's terminal is process 100; its agent is 101 below it.
class OneRootWorld final : public caller::World {
public:
    std::optional<caller::Pid> local_root(const std::string& s) override {
        return s == Q ? std::optional<caller::Pid>(100) : std::nullopt;
    }
    bool descends(caller::Pid pid, caller::Pid root) override { return root == 100 && (pid == 100 || pid == 101); }
    std::optional<std::string> master_alias(caller::Pid) override { return std::nullopt; }
    std::expected<std::pair<caller::Pid, caller::Pid>, std::string> host_check(const std::string&, const std::string&,
                                                                               const std::string&) override {
        return std::unexpected(std::string("no hosts here"));
    }
};

Json fixture_catalogue() { return Json::array({Json{{"name", "cloud_overview"}}, Json{{"name", "cloud_post"}}}); }

class QueenLinkTest : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        caller::reset_for_tests();
        agents::reset_orchestrator();
    }
    void TearDown() override {
        agents::reset_orchestrator();
        caller::reset_for_tests();
        TempHomeTest::TearDown();
    }
    // Whether an initialize of session Q on the Orchestrator's route is identified.
    std::variant<caller::Identified, caller::Refusal> knock() {
        return caller::establish(caller::Knock{.session = Q, .queen_route = true, .initialize = true}, 101, world);
    }
    OneRootWorld world;
};

TEST_F(QueenLinkTest, RightsAreTheStandInsUntilTheSlotHoldsTheCallerState) {
    const std::string derar_tail = " is a Derar tool: only a Derar conversation of this app may call it.";
    struct Case {
        CallerKind kind;
        std::string tool;
        std::optional<std::string> before;  // the stand-in's answer
        bool allowed_after;                  // the caller state's
        std::string refusal_starts;          // of a refusal after
    };
    const std::string closed = "This tool is not open to this caller.";
    const Case cases[] = {
        {CallerKind::Queen, "cloud_post", std::nullopt, true, ""},
        {CallerKind::Worker, "cloud_start_session", closed, true, ""},
        {CallerKind::External, "cloud_overview", closed, true, ""},
        {CallerKind::Worker, "cloud_post", closed, false, "cloud_post" + derar_tail},
        {CallerKind::Lead, "cloud_budget", closed, false, "cloud_budget is not open to the Lead"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(agents::neighbours().orchestrator->authorize(c.kind, c.tool), c.before) << c.tool;
    agents::g_orchestrator.fill(agents_link());
    for (const auto& c : cases) {
        const auto after = agents::neighbours().orchestrator->authorize(c.kind, c.tool);
        EXPECT_EQ(!after.has_value(), c.allowed_after) << c.tool;
        if (after) {
            EXPECT_TRUE(after->starts_with(c.refusal_starts)) << *after;
        }
    }
}

TEST_F(QueenLinkTest, ExpectAndForgetReachTheCallerStateOnlyOnceFilled) {
    // The stand-in checks the id and records nothing: the session stays unknown to the endpoint.
    auto link = agents::neighbours().orchestrator;
    EXPECT_EQ(link->expect("not an id", CallerKind::Queen), "invalid session id");
    EXPECT_EQ(link->expect(Q, CallerKind::Queen), std::nullopt);
    ASSERT_TRUE(std::holds_alternative<caller::Refusal>(knock()));

    agents::g_orchestrator.fill(agents_link());
    link = agents::neighbours().orchestrator;
    EXPECT_EQ(link->expect("not an id", CallerKind::Queen), "invalid session id");
    ASSERT_EQ(link->expect(Q, CallerKind::Queen), std::nullopt);
    auto known = knock();
    ASSERT_TRUE(std::holds_alternative<caller::Identified>(known)) << std::get<caller::Refusal>(known).reason;
    EXPECT_EQ(std::get<caller::Identified>(known).caller.kind, CallerKind::Queen);

    link->forget_caller(Q);
    auto gone = knock();
    ASSERT_TRUE(std::holds_alternative<caller::Refusal>(gone));
    EXPECT_EQ(std::get<caller::Refusal>(gone).reason,
              "Session " + Q + " is not one this app equipped with the cloud's tools.");
}

TEST_F(QueenLinkTest, TheCatalogueFilledApartIsListedWhicheverComesFirst) {
    EXPECT_EQ(agents::neighbours().orchestrator->tools(), Json::array());
    // The catalogue first, then the link.
    agents::g_catalogue.fill(fixture_catalogue);
    agents::g_orchestrator.fill(agents_link());
    EXPECT_EQ(agents::neighbours().orchestrator->tools(), fixture_catalogue());
    // The link first, then the catalogue.
    agents::reset_orchestrator();
    agents::g_orchestrator.fill(agents_link());
    EXPECT_EQ(agents::neighbours().orchestrator->tools(), Json::array());
    agents::g_catalogue.fill(fixture_catalogue);
    EXPECT_EQ(agents::neighbours().orchestrator->tools(), fixture_catalogue());
    agents::reset_orchestrator();
    EXPECT_EQ(agents::neighbours().orchestrator->tools(), Json::array());
}

}  // namespace
}  // namespace corvex::queen
