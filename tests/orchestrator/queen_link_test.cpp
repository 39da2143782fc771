// The caller registry as the endpoint reads it: the rights of each kind of
// caller, and the sessions its neighbours expect and forget.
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


class QueenLinkTest : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        caller::reset_for_tests();
    }
    void TearDown() override {
        caller::reset_for_tests();
        TempHomeTest::TearDown();
    }
    // Whether an initialize of session Q on the Orchestrator's route is identified.
    std::variant<caller::Identified, caller::Refusal> knock() {
        return caller::establish(caller::Knock{.session = Q, .queen_route = true, .initialize = true}, 101, world);
    }
    OneRootWorld world;
};

TEST_F(QueenLinkTest, TheRegistrysRightsAreTheOnesEachKindOfCallerGets) {
    const std::string derar_tail = " is a Derar tool: only a Derar conversation of this app may call it.";
    struct Case {
        CallerKind kind;
        std::string tool;
        bool allowed;
        std::string refusal_starts;
    };
    const Case cases[] = {
        {CallerKind::Queen, "cloud_post", true, ""},
        {CallerKind::Worker, "cloud_start_session", true, ""},
        {CallerKind::External, "cloud_overview", true, ""},
        {CallerKind::Worker, "cloud_post", false, "cloud_post" + derar_tail},
        {CallerKind::Lead, "cloud_budget", false, "cloud_budget is not open to the Lead"},
    };
    for (const auto& c : cases) {
        const auto answer = caller::authorize(c.kind, c.tool);
        EXPECT_EQ(!answer.has_value(), c.allowed) << c.tool;
        if (answer) {
            EXPECT_TRUE(answer->starts_with(c.refusal_starts)) << *answer;
        }
    }
}

// What the parts below record in the caller registry is what the endpoint's
// identification reads: an expected session is known, a forgotten one not.
TEST_F(QueenLinkTest, TheEndpointIdentifiesWhatTheRegistryExpects) {
    EXPECT_EQ(caller::expect("not an id", CallerKind::Queen), "invalid session id");
    ASSERT_TRUE(std::holds_alternative<caller::Refusal>(knock()));
    ASSERT_EQ(caller::expect(Q, CallerKind::Queen), std::nullopt);
    auto known = knock();
    ASSERT_TRUE(std::holds_alternative<caller::Identified>(known)) << std::get<caller::Refusal>(known).reason;
    EXPECT_EQ(std::get<caller::Identified>(known).caller.kind, CallerKind::Queen);

    caller::forget(Q);
    auto gone = knock();
    ASSERT_TRUE(std::holds_alternative<caller::Refusal>(gone));
    EXPECT_EQ(std::get<caller::Refusal>(gone).reason,
              "Session " + Q + " is not one this app equipped with the cloud's tools.");
}

}  // namespace
}  // namespace corvex::queen
