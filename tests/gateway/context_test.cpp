// Context reads and control actions end to end, against the shared fake
// companion: its service up, its service down with the command line present,
// and nothing installed.
#include "gateway/context.hpp"

#include <gtest/gtest.h>

#include "gateway_fixture.hpp"

namespace corvex::context {
namespace {

using test::GatewayTest;

class ContextReads : public GatewayTest {};

TEST_F(ContextReads, SessionReadGoesToTheCommandLineWhenTheServiceIsDown) {
    service_down();
    const Json doc = {{"kind", "session.context"}, {"contract", "local-read/1"}, {"items", 3}};
    fake->scenario({{"cli",
                     {{{"args", {"capabilities", "--json"}}, {"json", {{"kind", "capabilities"}, {"kinds", {"session.context"}}}}},
                      {{"args", {"session", "context", "--json", "--session", "abc"}}, {"json", doc}}}}});
    Json got = context("abc");
    EXPECT_EQ(got, Json({{"state", "ok"}, {"via", "cli"}, {"doc", doc}})) << got.dump();
}

}  // namespace
}  // namespace corvex::context
