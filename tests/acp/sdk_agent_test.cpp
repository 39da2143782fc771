// End to end with a peer this project did not write: a small agent built on
// the public ACP SDK (tests/acp/sdk-agent, installed by `npm ci` there, which
// scripts/bootstrap runs before the tests).
#include <gtest/gtest.h>

#include "acp/acp_fixture.hpp"
#include "acp/session.hpp"

namespace corvex::acp {
namespace {

namespace fs = std::filesystem;
using testing::events_of;
using testing::types_of;

class SdkAgent : public testing::AcpTest {};

TEST_F(SdkAgent, HandshakeTurnPermissionAndCancel) {
    const fs::path folder = fs::path(CORVEX_SOURCE_DIR) / "tests/acp/sdk-agent";
    ASSERT_TRUE(fs::exists(folder / "node_modules/@agentclientprotocol/sdk"))
        << "run `npm ci` in " << folder << " (scripts/bootstrap test does)";
    auto r = request("ws-sdk-0001");
    r.profile.launch.binary = "node";
    r.profile.launch.args = {(folder / "agent.mjs").string()};
    auto started = start(r);
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(started->agent_session_id, "sdk-session-1");
    EXPECT_TRUE((*conn(r.ws_session))->images.load());
    EXPECT_EQ(types_of(log.agent_events()), (std::vector<std::string>{"session_start", "mode"}));

    ASSERT_TRUE(prompt(r.ws_session, "run the tests", {}));
    ASSERT_TRUE(log.wait_type("needs_permission"));
    auto ask = events_of(log.agent_events(), "needs_permission")[0];
    EXPECT_EQ(ask["tool"], "Run tests");
    EXPECT_EQ(ask["detail"], "make test");
    EXPECT_EQ(ask["options"].size(), 2u);

    ASSERT_TRUE(respond(r.ws_session, ask["request_id"], "allow"));
    ASSERT_TRUE(log.wait_type("tool_end"));
    auto tool = events_of(log.agent_events(), "tool_end")[0];
    EXPECT_EQ(tool["name"], "execute");
    EXPECT_EQ(tool["ok"], true);
    EXPECT_EQ(tool["output"], "all tests passed");

    ASSERT_TRUE(set_mode(r.ws_session, "plan"));
    ASSERT_TRUE(cancel(r.ws_session));
    ASSERT_TRUE(log.wait_type("turn_end"));
    EXPECT_EQ(events_of(log.agent_events(), "turn_end")[0]["stop_reason"], "cancelled");
    EXPECT_EQ(types_of(log.agent_events()),
              (std::vector<std::string>{"session_start", "mode", "turn_start", "message", "message",
                                        "needs_permission", "tool_start", "tool_end", "mode", "turn_end"}));
    // Every event reached the front end: each fits the event model.
    ASSERT_TRUE(host.wait_until(
        [&](const std::vector<test::Event>& e) { return e.size() == log.agent_events().size(); }));
}

}  // namespace
}  // namespace corvex::acp
