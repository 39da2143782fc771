#include "access_tables/tables.hpp"

#include <gtest/gtest.h>

namespace corvex::access_tables {
namespace {

TEST(AccessTables, FitsFollowTheWires) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"claude", {"anthropic"}},
        {"codex", {"openai", "xai", "openrouter", "custom"}},
        {"qwen", {"openai", "xai", "openrouter", "custom"}},
        {"gemini", {"google"}},
        {"opencode", {"anthropic", "openai", "xai", "openrouter", "custom"}},
        {"copilot", {}}, {"cursor", {}}, {"goose", {}}, {"cline", {}}, {"droid", {}}, {"kiro", {}}, {"aider", {}},
    };
    for (const auto& [agent, fits] : cases) {
        const AgentRow* a = agent_row(agent);
        ASSERT_NE(a, nullptr) << agent;
        EXPECT_EQ(fitting_providers(*a), fits) << agent;
    }
    EXPECT_EQ(agents().size(), 12u);
}

TEST(AccessTables, IdsAreExact) {
    EXPECT_EQ(agent_row("Claude"), nullptr);
    EXPECT_EQ(provider("OpenAI"), nullptr);
    EXPECT_NE(provider("openai"), nullptr);
}

TEST(AccessTables, OpencodeTakesTheOpenAiRouteForXai) {
    const KeyRoute* r = route_for(*agent_row("opencode"), *provider("xai"));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->key_vars, std::vector<std::string_view>{"OPENAI_API_KEY"});
    EXPECT_EQ(r->base_vars, std::vector<std::string_view>{"OPENAI_BASE_URL"});
}

TEST(AccessTables, QuotingAndSignInLines) {
    EXPECT_EQ(sq("it's"), "'it'\\''s'");
    EXPECT_EQ(sq(""), "''");
    EXPECT_EQ(login_line("claude"), "'claude' 'auth' 'login'");
    EXPECT_EQ(login_line("gemini"), "'gemini'");
    EXPECT_EQ(login_line("aider"), std::nullopt);
    EXPECT_EQ(login_line("nobody"), std::nullopt);
}

TEST(AccessTables, ModelVariablesAndCatalogueFacts) {
    EXPECT_EQ(model_vars(), (std::vector<std::string>{"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL",
                                                      "CODEX_API_KEY", "GEMINI_API_BASE_URL", "GEMINI_API_KEY",
                                                      "GOOGLE_API_KEY", "GOOGLE_GEMINI_BASE_URL", "OPENAI_API_KEY",
                                                      "OPENAI_BASE_URL"}));
    auto codex = catalog_facts("codex");
    EXPECT_EQ(codex.name, "Codex CLI");
    EXPECT_EQ(codex.key_env, (std::vector<std::string>{"OPENAI_API_KEY", "CODEX_API_KEY"}));
    auto unknown = catalog_facts("zed");
    EXPECT_EQ(unknown.name, "zed");
    EXPECT_TRUE(unknown.sign_in.empty());
}

}  // namespace
}  // namespace corvex::access_tables
