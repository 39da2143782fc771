// The agent runtime's links as app/'s wiring fills them: every slot of
// agents/ holds its owner's part, so a program that never runs the window's
// start-up steps (the sub-programs, a test) reaches the Orchestrator's
// caller rules and tool catalogue all the same.
#include "app/agent_links.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "agents/neighbours.hpp"
#include "base/slot.hpp"
#include "orchestrator_tools/catalogue.hpp"

namespace corvex::app {
namespace {

std::set<std::string> agents_slots(bool filled_only) {
    std::set<std::string> out;
    for (const SlotBase* slot : slots()) {
        if (!slot->name().starts_with("agents/")) continue;
        if (filled_only && !slot->filled()) continue;
        out.emplace(slot->name());
    }
    return out;
}

TEST(AgentLinks, TheWiringFillsEverySlotOfTheRuntimeCore) {
    agents::reset_orchestrator();
    ASSERT_FALSE(agents::g_orchestrator.filled());

    install_agent_links();
    const std::set<std::string> expected = {"agents/catalogue", "agents/catalog_facts", "agents/models",
                                            "agents/orchestrator"};
    EXPECT_EQ(agents_slots(false), expected);
    EXPECT_EQ(agents_slots(true), expected);
}

TEST(AgentLinks, TheWiredOrchestratorLinkListsTheCatalogueAndAppliesTheCallerRules) {
    agents::reset_orchestrator();
    const auto stand_in = agents::neighbours().orchestrator;
    EXPECT_EQ(stand_in->tools(), Json::array());
    EXPECT_EQ(stand_in->authorize(agents::CallerKind::Worker, "cloud_start_session"),
              "This tool is not open to this caller.");

    install_agent_links();
    const auto wired = agents::neighbours().orchestrator;
    EXPECT_EQ(wired->tools().dump(), queen::tools().dump());
    EXPECT_GT(wired->tools().size(), 0u);
    // The caller state lets a worker start a session, which the stand-in refuses.
    EXPECT_EQ(wired->authorize(agents::CallerKind::Worker, "cloud_start_session"), std::nullopt);
    const auto refused = wired->authorize(agents::CallerKind::Lead, "cloud_budget");
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->starts_with("cloud_budget is not open to the Lead")) << *refused;
}

}  // namespace
}  // namespace corvex::app
