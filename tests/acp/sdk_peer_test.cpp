// Our protocol client against an agent no one here wrote the protocol of:
// tests/peers/acp-agent.mjs, built on the public ACP SDK and run by real
// node. The agent logs what the SDK handed back for each of its requests,
// so the answers are checked as a real peer parsed them. File and terminal
// calls go through the shared fake companion.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "acp/acp_fixture.hpp"
#include "acp/session.hpp"
#include "acp/wire.hpp"
#include "support/fake_corvex.hpp"
#include "support/npm_peers.hpp"

namespace corvex::acp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::events_of;

class SdkPeer : public testing::AcpTest {
protected:
    const std::string ws = "ws-test-0001";

    void SetUp() override {
        AcpTest::SetUp();
        auto peers = test::npm_peers("@agentclientprotocol/sdk");
        ASSERT_TRUE(peers) << peers.error();
        m_companion = std::make_unique<test::FakeCorvex>(bin(), root());
        // Every line the agent receives is kept as the fixture reads it for the shared fake.
        fake_program("sdk-agent", "#!/bin/sh\ntee -a '" + (root() / "received.log").string() + "' | PEER_LOG='" +
                                      peer_log().string() + "' '" + peers->node.string() + "' '" +
                                      (peers->folder / "acp-agent.mjs").string() + "'\n");
        test::write_file(root() / "work/notes.txt", "one\ntwo\n");
        auto r = request(ws);
        r.profile.launch.binary = "sdk-agent";
        auto started = start(r);
        ASSERT_TRUE(started) << started.error().message;
        EXPECT_EQ(started->agent_session_id, "peer-1");
    }
    void TearDown() override {
        AcpTest::TearDown();
        m_companion.reset();
    }

    fs::path peer_log() const { return root() / "peer.log"; }
    // What the agent logged, by step.
    Json steps() const {
        Json out = Json::object();
        if (!fs::exists(peer_log())) return out;
        std::istringstream lines(test::read_file(peer_log()));
        for (std::string line; std::getline(lines, line);) {
            Json entry = Json::parse(line);
            out[entry["step"].get<std::string>()] = entry;
        }
        return out;
    }
    std::string request_id_of(int nth) {
        EXPECT_TRUE(log.wait_type("needs_permission", nth, 30s));
        auto asks = events_of(log.agent_events(), "needs_permission");
        return asks.size() >= std::size_t(nth) ? asks[nth - 1].value("request_id", "") : "";
    }

private:
    std::unique_ptr<test::FakeCorvex> m_companion;
};

TEST_F(SdkPeer, ATurnWithQuestionsFilesAndATerminal) {
    // The client offered what the companion can carry out.
    const Json caps = steps()["initialize"]["clientCapabilities"];
    EXPECT_EQ(caps["fs"], (Json{{"readTextFile", true}, {"writeTextFile", true}})) << caps;
    EXPECT_EQ(caps["terminal"], true) << caps;

    ASSERT_TRUE(prompt(ws, "work", {}));
    const std::string first = request_id_of(1);
    ASSERT_FALSE(first.empty());
    ASSERT_TRUE(respond(ws, first, "allow"));

    // The agent withdraws its second question once the card is up.
    const std::string second = request_id_of(2);
    ASSERT_FALSE(second.empty());
    ASSERT_TRUE((*conn(ws))->send(Json{{"jsonrpc", "2.0"}, {"method", "_peer/withdraw"}, {"params", Json::object()}}));
    ASSERT_TRUE(log.wait([&](const std::vector<Json>& events) {
        for (const auto& n : events_of(events, "notice"))
            if (n["kind"] == "withdrawn" && n["request_id"] == second) return true;
        return false;
    }, 30s));
    auto late = respond(ws, second, "allow");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, "This question was already answered.");

    ASSERT_TRUE(log.wait_type("turn_end", 1, 60s));
    const auto events = log.agent_events();
    EXPECT_EQ(events_of(events, "turn_end")[0]["stop_reason"], "end_turn");
    std::string said;
    for (const auto& m : events_of(events, "message")) said += m["text"].get<std::string>();
    EXPECT_EQ(said, "Reading the notes.");
    auto started = events_of(events, "tool_start");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["id"], "call-1");
    auto ended = events_of(events, "tool_end");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0]["id"], "call-1");
    EXPECT_EQ(ended[0]["ok"], true);

    // What the SDK made of our answers.
    const Json seen = steps();
    EXPECT_EQ(seen["answered"]["outcome"], (Json{{"outcome", "selected"}, {"optionId", "allow"}})) << seen;
    EXPECT_EQ(seen["withdrawn"]["outcome"], (Json{{"outcome", "cancelled"}})) << seen;
    EXPECT_EQ(seen["read"]["content"], "one\ntwo\n") << seen;
    EXPECT_EQ(seen["wrote"]["result"], Json::object()) << seen;
    EXPECT_EQ(test::read_file(root() / "work/out.txt"), "ONE\nTWO\n");
    EXPECT_EQ(seen["terminal"]["exit"]["exitCode"], 0) << seen;
    EXPECT_EQ(seen["terminal"]["output"], "built ok\n") << seen;

    // Exactly one answer reached the agent for each question.
    std::map<std::string, std::vector<Json>> answers;
    for (const auto& m : received()) {
        if (m.is_object() && !m.contains("method") && m.contains("id")) answers["perm-" + m["id"].dump()].push_back(m);
    }
    ASSERT_EQ(answers[first].size(), 1u) << received_bytes();
    ASSERT_EQ(answers[second].size(), 1u) << received_bytes();
    EXPECT_EQ(answers[second][0]["result"], (Json{{"outcome", {{"outcome", "cancelled"}}}}));
}

TEST_F(SdkPeer, CancelEndsTheTurnAsCancelled) {
    ASSERT_TRUE(prompt(ws, "wait", {}));
    ASSERT_TRUE(log.wait_type("message", 1, 30s));
    ASSERT_TRUE(cancel(ws));
    ASSERT_TRUE(log.wait_type("turn_end", 1, 30s));
    EXPECT_EQ(events_of(log.agent_events(), "turn_end")[0]["stop_reason"], "cancelled");
    EXPECT_TRUE(steps().contains("cancelled"));
}

}  // namespace
}  // namespace corvex::acp
