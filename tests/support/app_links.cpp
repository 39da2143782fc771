// Every test program starts wired as the app is (`app::wire`, which also
// installs the agent runtime's links), so the folders below see the parts
// above them as the app does. A test that wants other parts fills the slot
// itself in its set-up (and resets it after).
#include <gtest/gtest.h>

#include "app/wiring.hpp"

namespace corvex::test {
namespace {

class WiringEnvironment final : public ::testing::Environment {
public:
    void SetUp() override { app::wire(); }
};

[[maybe_unused]] ::testing::Environment* const g_wiring = ::testing::AddGlobalTestEnvironment(new WiringEnvironment);

}  // namespace
}  // namespace corvex::test
