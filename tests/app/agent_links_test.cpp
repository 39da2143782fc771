// The agent runtime's links as app/'s wiring fills them: every slot of
// agents/ holds its owner's part, so a program that never runs the window's
// start-up steps (the sub-programs, a test) reaches the model catalogue all
// the same.
#include "app/agent_links.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "agents/neighbours.hpp"
#include "base/slot.hpp"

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
    agents::g_models.reset();
    ASSERT_FALSE(agents::g_models.filled());

    install_agent_links();
    const std::set<std::string> expected = {"agents/models"};
    EXPECT_EQ(agents_slots(false), expected);
    EXPECT_EQ(agents_slots(true), expected);
}

}  // namespace
}  // namespace corvex::app
