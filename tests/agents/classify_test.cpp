#include "agents/classify.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "support/fixtures.hpp"

namespace corvex::agents {
namespace {

TEST(AgentErrorClassifiers, LimitTexts) {
    struct Case {
        const char* text;
        bool limit;
    };
    const Case cases[] = {
        {"You've hit your limit", true},
        {"Usage limit reached", true},
        {"RESOURCE_EXHAUSTED", true},
        {"Rate Limit exceeded", true},
        {"error: rate_limit", true},
        {"Subscription limit", true},
        {"Your limit will reset soon", true},
        {"Quota exceeded for today", true},
        {"You exceeded your current quota", true},
        {"429 Too Many Requests", true},
        {"Limit resets at 5pm", true},
        {"limit resets in 2h", true},
        {"limit resets tomorrow", true},
        {"The limit reset at noon", true},
        {"context limit resets at 5pm", false},
        {"resets in 2h because of the token limit", false},
        {"resets at 5pm", false},
        {"limit resets.", false},
        {"the limit reset", false},
        {"", false},
        {"context window full", false},
        // The Kelvin sign lower-cases to "k", so this names a token limit.
        {"TO\xE2\x84\xAA" "EN LIMIT, resets at 5", false},
    };
    for (const auto& c : cases) EXPECT_EQ(limit_text(c.text), c.limit) << c.text;
}

TEST(AgentErrorClassifiers, BillingTexts) {
    struct Case {
        const char* text;
        bool billing;
    };
    const Case cases[] = {
        {"BILLING_ERROR", true},
        {"Your credit balance is too low", true},
        {"credit balance too low", true},
        {"This model is not available on your plan", true},
        {"Your organization does not have access to Claude", true},
        {"Please check your plan and billing details", true},
        {"insufficient_quota", true},
        {"billing", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(billing_text(c.text), c.billing) << c.text;
}

TEST(AgentErrorClassifiers, AccessReasons) {
    struct Case {
        const char* text;
        std::optional<std::string> reason;
    };
    const Case cases[] = {
        {"authentication_failed", "signed_out"},
        {"API Error: authentication_error", "signed_out"},
        {"Authentication required", "signed_out"},
        {"Invalid API key · Please run /login", "signed_out"},
        {"invalid x-api-key", "signed_out"},
        {"invalid_api_key", "signed_out"},
        {"Incorrect API key provided", "signed_out"},
        {"Not logged in", "signed_out"},
        {"You are not signed in", "signed_out"},
        {"Please log in", "signed_out"},
        {"please sign in again", "signed_out"},
        {"OAuth token has expired", "signed_out"},
        {"OAuth token revoked", "signed_out"},
        {"invalid api key and billing_error", "signed_out"},
        {"Credit balance is too low", "billing"},
        {"INSUFFICIENT_QUOTA", "billing"},
        {"", std::nullopt},
        {"rate limit", std::nullopt},
        {"\xC4\xB0NVALID API KEY", std::nullopt},  // capital I with dot lowers to "i" and a combining dot
    };
    for (const auto& c : cases) EXPECT_EQ(access_reason(c.text), c.reason) << c.text;
}

TEST(AgentErrorClassifiers, SubscriptionProviders) {
    EXPECT_EQ(subscription_provider("claude"), "anthropic");
    EXPECT_EQ(subscription_provider("codex"), "openai");
    EXPECT_EQ(subscription_provider("gemini"), "google");
    EXPECT_EQ(subscription_provider("copilot"), "github");
    EXPECT_EQ(subscription_provider("Codex"), "Codex");
    EXPECT_EQ(subscription_provider("qwen"), "qwen");
    EXPECT_EQ(subscription_provider(""), "");
}

roles::Role role(std::string name, std::optional<roles::ModelSource> source, std::string model) {
    roles::Role r;
    r.id = "r";
    r.name = std::move(name);
    r.source = source;
    r.model = std::move(model);
    return r;
}

TEST(ProductModelRefusal, WordsTheTwoRefusedCases) {
    auto codex = *profile("codex");
    std::vector<std::string> asked;
    auto listed = [&](const std::string& model) {
        asked.push_back(model);
        return model == "cv-large";
    };
    EXPECT_EQ(off_claude_refusal(codex, role("Developer", roles::ModelSource::Corvex, ""), listed),
              "The role “Developer” runs on a model from Corvex, and Corvex cannot serve it for this session (Corvex "
              "models are not available for Codex CLI yet), so it did not start. Choose “Your subscription” for it "
              "under Settings › Roles, or start it again when models from Corvex are available.");
    EXPECT_EQ(off_claude_refusal(codex, role("Tester", std::nullopt, "  cv-large "), listed),
              "The role “Tester” runs on a model from Corvex, and Corvex cannot serve it for this session (Corvex "
              "models are not available for Codex CLI yet), so it did not start. Choose “Your subscription” or one of "
              "its models for it under Settings › Roles, or start it again when models from Corvex are available.");
    EXPECT_EQ(asked, std::vector<std::string>{"cv-large"});  // the model is tested trimmed

    EXPECT_EQ(off_claude_refusal(codex, role("T", std::nullopt, "opus"), listed), std::nullopt);
    EXPECT_EQ(off_claude_refusal(codex, role("T", std::nullopt, "   "), listed), std::nullopt);
    EXPECT_EQ(off_claude_refusal(codex, role("T", roles::ModelSource::Own, "cv-large"), listed), std::nullopt);
    EXPECT_EQ(off_claude_refusal(codex, std::nullopt, listed), std::nullopt);
    EXPECT_EQ(off_claude_refusal(*profile("claude"), role("D", roles::ModelSource::Corvex, ""), listed), std::nullopt);
}

class FakeModels : public ModelCatalog {
public:
    Result<Json> state(bool force) override {
        ++reads;
        forced = force;
        if (broken) return fail("no catalogue");
        return Json{{"offered", Json::array({"cv-large"})}};
    }
    bool lists(const Json& catalogue, const std::string& model) override {
        if (!catalogue.is_object()) return false;
        for (const auto& m : catalogue["offered"]) {
            if (m == model) return true;
        }
        return false;
    }
    std::atomic<int> reads{0};
    bool forced = true;
    bool broken = false;
};

class CorvexRefusalTest : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        models = std::make_shared<FakeModels>();
        set_neighbours(Neighbours{.models = models,
                                  .data_dir = [this]() -> Result<std::filesystem::path> {
                                      ++folder_asks;
                                      return app_data();
                                  }});
        test::write_file(app_data() / "roles.json", R"({"roles":[
            {"id":"own_role","name":"Own","model":"cv-large","source":"own"},
            {"id":"gateway","name":"Gateway","model":"cv-large"},
            {"id":"plain","name":"Plain","model":"opus"},
            {"id":"corvex_only","name":"Corvex only","source":"corvex"}]})");
    }
    std::shared_ptr<FakeModels> models;
    int folder_asks = 0;
};

TEST_F(CorvexRefusalTest, BlankOrMissingRolesAreNotRefused) {
    auto codex = *profile("codex");
    EXPECT_EQ(corvex_refusal(codex, std::nullopt), std::nullopt);
    EXPECT_EQ(corvex_refusal(codex, std::string("  \t")), std::nullopt);
    EXPECT_EQ(folder_asks, 0);
    EXPECT_EQ(corvex_refusal(codex, std::string("gone")), std::nullopt);
    EXPECT_EQ(corvex_refusal(codex, std::string("own_role")), std::nullopt);
    EXPECT_EQ(models->reads, 0);  // only a role without source and with a model reads the catalogue
}

TEST_F(CorvexRefusalTest, RoleOnAListedModelIsRefusedForAProtocolAgent) {
    auto gemini = *profile("gemini");
    auto refusal = corvex_refusal(gemini, std::string(" gateway "));
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->find("The role “Gateway” runs on a model from Corvex"), std::string::npos);
    EXPECT_NE(refusal->find("(Corvex models are not available for Gemini CLI yet)"), std::string::npos);
    EXPECT_EQ(models->reads, 1);
    EXPECT_FALSE(models->forced);

    EXPECT_EQ(corvex_refusal(gemini, std::string("plain")), std::nullopt);
    EXPECT_TRUE(corvex_refusal(gemini, std::string("corvex_only")));
    EXPECT_EQ(corvex_refusal(*profile("claude"), std::string("corvex_only")), std::nullopt);
}

TEST_F(CorvexRefusalTest, FailedCatalogueReadCountsAsNoCatalogue) {
    models->broken = true;
    EXPECT_EQ(corvex_refusal(*profile("gemini"), std::string("gateway")), std::nullopt);
}

TEST_F(CorvexRefusalTest, MissingDataFolderIsTheRefusal) {
    set_neighbours(Neighbours{.data_dir = []() -> Result<std::filesystem::path> { return fail("no data folder"); }});
    EXPECT_EQ(corvex_refusal(*profile("gemini"), std::string("gateway")), "no data folder");
}

}  // namespace
}  // namespace corvex::agents
