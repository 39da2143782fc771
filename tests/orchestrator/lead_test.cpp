// The Lead token: made, replaced, revoked and reloaded; only its digest ever
// reaches the disk, and the token itself never reaches the logbook.
#include "orchestrator/lead.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "orchestrator/caller.hpp"
#include "callers/tokens.hpp"
#include "support/fixtures.hpp"
#include "support/recording_host.hpp"

namespace corvex::lead {
namespace {

namespace fs = std::filesystem;

std::string all_text_under(const fs::path& dir) {
    std::string out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out += test::read_file(e.path());
    return out;
}

class Lead : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        fs::create_directories(data());
        caller::reset_for_tests();
        reset_for_tests();
        caller::init(data(), data() / "logbook");
        init(data(), caller::log_refusal);
        auto registry = std::make_shared<command::Registry>();
        register_commands(*registry);
        dispatcher = std::make_unique<command::Dispatcher>(registry, &host);
    }
    void TearDown() override {
        dispatcher.reset();
        reset_for_tests();
        caller::reset_for_tests();
        TempHomeTest::TearDown();
    }
    fs::path data() const { return root() / "data"; }
    Json command(const std::string& name) {
        auto answer = test::invoke(*dispatcher, name, Json::object());
        EXPECT_TRUE(answer.value) << answer.rejection;
        return answer.value.value_or(Json());
    }
    test::RecordingHost host;
    std::unique_ptr<command::Dispatcher> dispatcher;
};

TEST_F(Lead, CreateReplaceRevokeAndTheirRecords) {
    EXPECT_EQ(command("lead_token_status").dump(), R"({"active":false,"created":null})");
    Json first = command("lead_token_create");
    const std::string t1 = first["token"].get<std::string>();
    EXPECT_EQ(t1.size(), 75u);
    EXPECT_TRUE(t1.starts_with(kPrefix));
    EXPECT_TRUE(first["active"].get<bool>());
    EXPECT_EQ(std::next(first.begin(), 2).key(), "token");  // added last
    EXPECT_TRUE(check(t1));
    EXPECT_TRUE(check("  " + t1 + "\n"));
    EXPECT_FALSE(command("lead_token_status").contains("token"));

    const std::string t2 = command("lead_token_create")["token"].get<std::string>();
    EXPECT_FALSE(check(t1));  // the replaced token no longer works
    EXPECT_TRUE(check(t2));

    // On disk: the digest alone, 0600.
    const fs::path file = data() / "lead-token.json";
    EXPECT_EQ(test::mode_of(file) & 0777, 0600u);
    Json stored = Json::parse(test::read_file(file));
    EXPECT_EQ(stored["sha256"], caller::sha256_hex(t2));
    EXPECT_EQ(stored.begin().key(), "sha256");

    EXPECT_EQ(command("lead_token_revoke").dump(), R"({"active":false,"created":null})");
    EXPECT_FALSE(check(t2));
    EXPECT_FALSE(fs::exists(file));
    // Revoking with none active succeeds and is recorded too.
    EXPECT_EQ(command("lead_token_revoke").dump(), R"({"active":false,"created":null})");

    const std::string written = all_text_under(data());
    EXPECT_EQ(written.find(t1), std::string::npos);
    EXPECT_EQ(written.find(t2), std::string::npos);
    for (const char* summary : {"Created a Lead token.", "Replaced the Lead token; the old one no longer works.",
                                "Revoked the Lead token.", "\"kind\":\"lead.revoked\"", "\"by\":\"the person\""}) {
        EXPECT_NE(written.find(summary), std::string::npos) << summary;
    }
}

TEST_F(Lead, AStoredDigestIsReadBackOnlyWhenWellFormed) {
    const std::string token = "cloud-lead-" + std::string(64, '7');
    std::string upper = caller::sha256_hex(token);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string file;
        bool active;
    };
    const std::vector<Case> cases = {
        {R"({"sha256":")" + upper + R"(","created":12})", true},
        {R"({"sha256":")" + upper.substr(1) + R"(","created":12})", false},
        {R"({"sha256":")" + std::string(63, 'a') + "g" + R"("})", false},
        {"not json", false},
        {R"({"sha256":5})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        test::write_file(data() / "lead-token.json", c.file);
        init(data(), caller::log_refusal);
        EXPECT_EQ(status()["active"].get<bool>(), c.active);
        EXPECT_EQ(check(token), c.active);
    }
    test::write_file(data() / "lead-token.json", R"({"sha256":")" + upper + R"(","created":-3})");
    init(data());
    EXPECT_EQ(status().dump(), R"({"active":true,"created":0})");
}

TEST_F(Lead, ChecksRefuseWhatIsNotALeadToken) {
    auto made = create();
    ASSERT_TRUE(made);
    const std::string t = *made;
    for (const std::string& bad : {std::string("cloud-lea"), t.substr(11), "x" + t.substr(1), t + "0",
                                  std::string("cloud-lead-") + std::string(200, 'a')}) {
        EXPECT_FALSE(check(bad)) << bad;
    }
}

TEST_F(Lead, CreateBeforeInitIsRefused) {
    reset_for_tests();
    auto made = create();
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message, "The app's data directory is not set up yet.");
}

TEST(LeadEnv, BlankIsNoToken) {
    {
        test::ScopedEnv env("CORVEX_CLOUD_LEAD", "   ");
        EXPECT_FALSE(env_token());
    }
    test::ScopedEnv env("CORVEX_CLOUD_LEAD", " cloud-lead-x ");
    EXPECT_EQ(env_token(), " cloud-lead-x ");
}

}  // namespace
}  // namespace corvex::lead
