// Every test program starts with the links app/ installs before anything else
// (`app::install_agent_links`), so the runtime core below sees the profiles'
// names, the attachment, the team's rules and the role rules as the app does.
// A test that wants other links installs its own in its set-up.
#include <gtest/gtest.h>

#include "app/agent_links.hpp"

namespace corvex::test {
namespace {

class AgentLinksEnvironment final : public ::testing::Environment {
public:
    void SetUp() override { app::install_agent_links(); }
};

[[maybe_unused]] ::testing::Environment* const g_agent_links =
    ::testing::AddGlobalTestEnvironment(new AgentLinksEnvironment);

}  // namespace
}  // namespace corvex::test
