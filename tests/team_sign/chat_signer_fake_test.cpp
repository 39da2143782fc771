// Signed team messages through the companion's local service: the shared
// fake prepares real frames with the program's own prefixes and verifies
// every signature it is handed, as binding would.
#include <gtest/gtest.h>

#include "../companion/companion_fixture.hpp"
#include "cloud/account_scope.hpp"
#include "cloud/cloud.hpp"
#include "signer_fixture.hpp"
#include "team_sign/chat_signer.hpp"

namespace corvex::chat_signer {
namespace {

// Signs with one fixed seed, so the team's public key can be worked out in the test. Each
// signature leaves its key id in records, which lets a test count how often something was signed.
class Keys7 final : public Keys {
public:
    std::vector<std::string> records;
    Result<chat_key::ChatKey> key() override { return chat_key::ChatKey(test::seeded_key(7)); }
    void signed_message(std::string_view key_id, std::string_view, std::string_view) override {
        records.emplace_back(key_id);
    }
    std::optional<std::string> cleared() override { return std::nullopt; }
};

// The kind also serves as the "team" value, which makes the fake answer the route with its own
// team logic instead of a fixed reply.
Json route(const char* kind, const char* path) {
    return {{"method", "POST"}, {"path", path}, {"kind", kind}, {"team", kind}};
}

class ChatSignerFake : public test::CompanionTest {
protected:
    void SetUp() override {
        CompanionTest::SetUp();
        // A login shell reads this file, so a lookup of the companion's command through it finds
        // the fake in bin() first.
        test::write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"; export PATH\n");
        // What is remembered about the cloud and the account outlives a single test in this
        // process, so it is cleared before and after each one.
        cloud::forget_all();
        account_scope::testing::reset_seen();
    }
    void TearDown() override {
        cloud::forget_all();
        CompanionTest::TearDown();
    }
    // The team and routes, the service started, this computer connected.
    void play(Json team, Json publish_route) {
        team["instance_id"] = test::kInstance;
        // The team knows the key that Keys7 signs with unless a test names another, so signatures
        // are accepted by default.
        if (!team.contains("chat_public_key")) team["chat_public_key"] = test::seeded_key(7).public_key_b64();
        Json prepare = route("chat.prepare", "/v1/local/chat/prepare");
        prepare["kinds"] = {"post", "dm", "bus"};
        // The fake plays both sides of the companion: the status command, which says this computer
        // is connected to the instance, and the routes of the local service.
        fake->scenario(
            {{"team", team},
             {"cli", {{{"args", {"cloud", "status", "--json"}},
                       {"json", {{"connected", true}, {"available", true}, {"instance", {{"id", test::kInstance}}}}}}}},
             {"service", {{"routes", {prepare, publish_route, route("bus.post", "/v1/local/bus/post")}}}}});
        // A test may call play() several times to change the scenario; the service is started the
        // first time and keeps running.
        if (!m_started) fake->start_service();
        m_started = true;
    }
    Json send_post() {
        // Each send gets a new link, so nothing held by an earlier link carries over to the next
        // message.
        Local link;
        return send(link, keys, Kind::Post, Json{{"channel", "11111111-2222-4333-8444-555555555555"}, {"body", "Hi"}});
    }
    Keys7 keys;

private:
    bool m_started = false;
};

TEST_F(ChatSignerFake, PostAndBusAreVerified) {
    play(Json::object(), route("chat.post", "/v1/local/chat/post"));
    const Json out = send_post();
    ASSERT_EQ(out["ok"], true) << out.dump();
    EXPECT_EQ(out["doc"]["message"]["t"], "chat.message");
    EXPECT_EQ(out["doc"]["message"]["body"], "Hi");

    Local link;
    const Json bus = send(link, keys, Kind::Bus,
                          Json{{"to", "agent-1"}, {"category", "progress"}, {"message", "Half done"}});
    ASSERT_EQ(bus["ok"], true) << bus.dump();
    // The fake's replies do not say where a bus message goes, so the answer has to tell the user
    // that this is not known.
    EXPECT_EQ(bus["note"], "This Corvex does not say whether the message leaves the machine.");
    const auto posted = fake->requests_to("/v1/local/bus/post");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(Json::parse(posted[0]["body"].get<std::string>())["project_root"], nullptr);
}

TEST_F(ChatSignerFake, FramesThatAreNotTheMessage) {
    for (const char* tamper : {"other_instance", "reorder", "add_field"}) {
        SCOPED_TRACE(tamper);
        play(Json{{"tamper", tamper}}, route("chat.post", "/v1/local/chat/post"));
        // The fake changes the prepared frame in a different way each time: another instance,
        // another field order, an extra field. The frame is compared with the message before the
        // key is used, so a mismatch leaves neither a signature nor a publish.
        EXPECT_EQ(send_post(), (Json{{"ok", false}, {"code", "signing_refused"}, {"error", chat_key::kNotYourMessage}}));
        EXPECT_TRUE(keys.records.empty()) << "nothing signed";
        EXPECT_TRUE(fake->requests_to("/v1/local/chat/post").empty()) << "nothing published";
    }
}

TEST_F(ChatSignerFake, ScriptedCodesPerAttempt) {
    Json publish = route("chat.post", "/v1/local/chat/post");
    // Without "team" the first publish gets the fixed 409 below; "then" gives the route its team
    // logic back for the second.
    publish.erase("team");
    publish["status"] = 409;
    publish["json"] = {{"contract", "local-read/1"}, {"kind", "error"}, {"error", {{"code", "frame_expired"}}}};
    publish["then"] = {{{"team", "chat.post"}}};
    play(Json::object(), publish);
    // One call covers both attempts. An expired frame cannot be published, so a new one is
    // prepared and signed, which makes two signatures. The client_msg_id stays the same, so both
    // attempts stand for one message.
    const Json out = send_post();
    EXPECT_EQ(out["ok"], true) << out.dump();
    const auto prepared = fake->requests_to("/v1/local/chat/prepare");
    ASSERT_EQ(prepared.size(), 2u);
    EXPECT_EQ(Json::parse(prepared[0]["body"].get<std::string>())["client_msg_id"],
              Json::parse(prepared[1]["body"].get<std::string>())["client_msg_id"]);
    EXPECT_EQ(keys.records.size(), 2u);
}

TEST_F(ChatSignerFake, ConnectionClosedAfterThePublishIsNotRepeated) {
    Json publish = route("chat.post", "/v1/local/chat/post");
    // The fake takes the request and closes without a reply, so the sender cannot know whether the
    // message was posted. A repeat could post it twice, so the outcome is "unknown" after a single
    // publish.
    publish["close_unanswered"] = true;
    play(Json::object(), publish);
    const Json out = send_post();
    EXPECT_EQ(out["code"], "unknown");
    EXPECT_TRUE(out["error"].get<std::string>().starts_with("Corvex did not confirm the message (")) << out.dump();
    EXPECT_EQ(fake->requests_to("/v1/local/chat/post").size(), 1u);
    EXPECT_EQ(keys.records.size(), 1u) << "the record stays";
}

TEST_F(ChatSignerFake, AnotherKeyIsRefusedByTheTeam) {
    // The team expects key 8 while Keys7 signs with key 7. The frame itself is right, so it is
    // signed and published, and the refusal comes from the team. A new attempt would fail in the
    // same way, so there is just one.
    play(Json{{"chat_public_key", test::seeded_key(8).public_key_b64()}}, route("chat.post", "/v1/local/chat/post"));
    const Json out = send_post();
    EXPECT_EQ(out["code"], "signature_invalid") << out.dump();
    EXPECT_EQ(fake->requests_to("/v1/local/chat/post").size(), 1u);
}

}  // namespace
}  // namespace corvex::chat_signer
