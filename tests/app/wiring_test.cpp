#include "app/wiring.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/slot.hpp"
#include "session_start/claude_start.hpp"
#include "support/build_paths.hpp"

namespace corvex::app {
namespace {

// The slots of the app's folders ("FOLDER/name" with FOLDER under src/),
// not the ones the tests of the slot type declare for themselves.
std::vector<const SlotBase*> app_slots() {
    std::vector<const SlotBase*> out;
    for (const SlotBase* slot : slots()) {
        const std::string_view name = slot->name();
        const auto slash = name.find('/');
        if (slash == std::string_view::npos) {
            ADD_FAILURE() << "a slot named without its folder: " << name;
            continue;
        }
        if (std::filesystem::is_directory(std::filesystem::path(CORVEX_SOURCE_DIR) / "src" / name.substr(0, slash)))
            out.push_back(slot);
    }
    return out;
}

std::vector<std::string> unfilled_slots() {
    std::vector<std::string> names;
    for (const SlotBase* slot : app_slots())
        if (!slot->filled()) names.emplace_back(slot->name());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> slot_names() {
    std::vector<std::string> names;
    for (const SlotBase* slot : app_slots()) names.emplace_back(slot->name());
    return names;
}

// Every slot linked into the program is filled by the wiring; a slot added
// without its fill in `wire` fails here by name.
TEST(Wiring, FillsEverySlotOfTheProgram) {
    wire();
    EXPECT_EQ(unfilled_slots(), std::vector<std::string>{});
    // The slots of the folders far below the app are among them.
    const auto names = slot_names();
    for (const char* name : {"session_start/team_rules", "agents/models"})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
}

// The check sees a slot the wiring left out, and the next wiring fills it.
TEST(Wiring, ASlotLeftOutIsNamedUntilTheWiringFillsIt) {
    wire();
    session_start::set_team_rules({});
    EXPECT_EQ(unfilled_slots(), std::vector<std::string>{"session_start/team_rules"});
    wire();
    EXPECT_EQ(unfilled_slots(), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvex::app
