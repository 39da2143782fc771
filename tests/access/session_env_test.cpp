/*
 * Checks which environment variables an agent session gets from the stored keys and settings, and
 * what is remembered about that session. env_for decides from a Store and a vault passed in, while
 * session_env_at loads the saved store, uses the installed keychain and records the result under
 * the session id for session_access. Further tests cover the Claude settings that compete with
 * these variables, and pty_env, which carries the values into a shell without writing them in the
 * command text. The data directory and keychain are process-wide, so the fixture sets both and
 * puts them back.
 */
#include "access/session_env.hpp"

#include <gtest/gtest.h>

#include "access/proxy.hpp"
#include "support/fixtures.hpp"
#include "support/memory_vault.hpp"

namespace corvex::access {
namespace {

namespace fs = std::filesystem;

class AccessSessionEnv : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        fs::create_directories(app_data());
        testing::set_data_dir(app_data());
        // The test and the code share this one vault, so a key removed through `vault` is gone for
        // session_env_at as well.
        vault = std::make_shared<test::MemoryVault>();
        testing::set_keychain(vault);
        store.keys = {"anthropic", "openai", "google", "xai", "custom"};
        store.map = {{"claude", "anthropic"}, {"codex", "openai"}, {"gemini", "google"}, {"qwen", "xai"},
                     {"opencode", "custom"}};
        // Each value names its provider, so a wrong mapping shows up in the expected variables.
        for (const auto& k : store.keys) ASSERT_TRUE(vault->set(k, "key-of-" + k));
    }
    void TearDown() override {
        // Both overrides are dropped before the base fixture ends, so no later test meets this
        // vault or this directory.
        testing::set_keychain(nullptr);
        testing::set_data_dir(std::nullopt);
        TempHomeTest::TearDown();
    }
    Store store;
    std::shared_ptr<test::MemoryVault> vault;
};

// Each row is an agent, a level, whether the proxy runs, and the expected result. Claude gets the
// bare proxy address and codex the one with /v1, while qwen goes straight to its provider although
// the proxy runs. Some variables are expected with an empty value, which is not the same as
// leaving them out.
TEST_F(AccessSessionEnv, Decisions) {
    struct Case {
        std::string agent;
        int level;
        bool proxy;
        EnvList env;
        bool via_proxy;
    };
    const std::vector<Case> cases = {
        {"claude", 0, true,
         {{"ANTHROPIC_API_KEY", "key-of-anthropic"}, {"ANTHROPIC_BASE_URL", "http://127.0.0.1:5555"},
          {"ANTHROPIC_AUTH_TOKEN", ""}},
         true},
        {"claude", 0, false,
         {{"ANTHROPIC_API_KEY", "key-of-anthropic"}, {"ANTHROPIC_BASE_URL", "https://api.anthropic.com"},
          {"ANTHROPIC_AUTH_TOKEN", ""}},
         false},
        {"codex", 0, true,
         {{"OPENAI_API_KEY", "key-of-openai"}, {"CODEX_API_KEY", "key-of-openai"},
          {"OPENAI_BASE_URL", "http://127.0.0.1:5555/v1"}},
         true},
        {"qwen", 0, true, {{"OPENAI_API_KEY", "key-of-xai"}, {"OPENAI_BASE_URL", "https://api.x.ai/v1"}}, false},
        {"gemini", 0, false,
         {{"GEMINI_API_KEY", "key-of-google"},
          {"GEMINI_API_BASE_URL", "https://generativelanguage.googleapis.com"},
          {"GOOGLE_GEMINI_BASE_URL", "https://generativelanguage.googleapis.com"},
          {"GOOGLE_API_KEY", ""}},
         false},
    };
    for (const auto& c : cases) {
        auto d = env_for(store, *vault, c.agent, c.level, c.proxy, 5555);
        ASSERT_TRUE(d) << c.agent;
        EXPECT_EQ(d->env, c.env) << c.agent;
        EXPECT_EQ(d->access.via_proxy, c.via_proxy) << c.agent;
        EXPECT_EQ(d->access.provider, store.map[c.agent]);
    }
}

TEST_F(AccessSessionEnv, NoAccess) {
    // Helper level without the helper mark, unusable levels, a cleared
    // custom base, a missing key, an agent without a mapping.
    EXPECT_FALSE(env_for(store, *vault, "claude", 1, false, 0));
    EXPECT_FALSE(env_for(store, *vault, "claude", 2, false, 0));
    EXPECT_FALSE(env_for(store, *vault, "claude", -1, false, 0));
    EXPECT_FALSE(env_for(store, *vault, "opencode", 0, false, 0));
    // The same call at level 1 failed above, so the helper mark alone makes the difference.
    store.helpers = {"claude"};
    EXPECT_TRUE(env_for(store, *vault, "claude", 1, false, 0));
    // Takes away the key but leaves the mapping: a provider without a stored key gives no access,
    // even at level 0.
    ASSERT_TRUE(vault->remove("anthropic"));
    EXPECT_FALSE(env_for(store, *vault, "claude", 0, false, 0));
    EXPECT_FALSE(env_for(store, *vault, "copilot", 0, false, 0));
    store.custom_base = "https://llm.example.com";
    // Until custom_base was set, this agent got nothing. Now its URL is that base unchanged,
    // although the proxy is offered on 5555.
    auto custom = env_for(store, *vault, "opencode", 0, true, 5555);
    ASSERT_TRUE(custom);
    EXPECT_EQ(custom->env, (EnvList{{"OPENAI_API_KEY", "key-of-custom"}, {"OPENAI_BASE_URL", "https://llm.example.com"}}));
}

TEST_F(AccessSessionEnv, SessionsAreRecordedAndForgotten) {
    // session_env_at takes no Store, so the file must be in the data directory before the call.
    ASSERT_TRUE(save_to(app_data() / "model-access.json", store));
    // The empty base URL must stay out of the note below; the API key and apiKeyHelper both belong
    // in it.
    test::write_file(home() / ".claude" / "settings.json",
                     R"({"env": {"ANTHROPIC_BASE_URL": "", "ANTHROPIC_API_KEY": "x"}, "apiKeyHelper": "get-key"})");
    auto env = session_env_at("claude", "s-1", 0, false, 0);
    EXPECT_EQ(env.size(), 3u);
    auto rec = session_access("s-1");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->provider, "anthropic");
    EXPECT_EQ(rec->notes, std::vector<std::string>{
                              "~/.claude/settings.json sets ANTHROPIC_API_KEY, apiKeyHelper, which Claude applies "
                              "over Corvex's."});
    ASSERT_TRUE(vault->remove("anthropic"));
    // A start that finds no key also drops the record of the earlier one, so session_access does
    // not report access the session no longer has.
    EXPECT_TRUE(session_env_at("claude", "s-1", 0, false, 0).empty());
    EXPECT_FALSE(session_access("s-1"));
    // A session on the balance is recorded without a vault lookup, and the comparison fixes the
    // JSON field order too.
    record_balance("s-2");
    EXPECT_EQ(session_access("s-2")->to_json().dump(),
              R"({"agent":"claude","provider":"Corvex balance","via_proxy":false,"notes":[]})");
}

TEST_F(AccessSessionEnv, ClaudeSettingsAndOverrides) {
    const fs::path project = root() / "project";
    test::write_file(home() / ".claude" / "settings.json",
                     R"({"env": {"ANTHROPIC_BASE_URL": ""}, "apiKeyHelper": "get-key"})");
    test::write_file(project / ".claude" / "settings.json", R"({"env": {"ANTHROPIC_AUTH_TOKEN": "t"}})");
    // A file that does not parse adds nothing and does not hide what the other two say.
    test::write_file(project / ".claude" / "settings.local.json", "not json");
    EXPECT_EQ(claude_settings_vars(home() / ".claude" / "settings.json"), std::vector<std::string>{"apiKeyHelper"});
    // The home file is reported before the project's, and its path starts with ~ to tell the two
    // apart.
    EXPECT_EQ(claude_overrides(project), (std::vector<std::string>{"apiKeyHelper in ~/.claude/settings.json",
                                                                   "ANTHROPIC_AUTH_TOKEN in .claude/settings.json"}));
}

TEST(AccessPtyEnv, Shapes) {
    PtyEnv none = pty_env({});
    EXPECT_TRUE(none.env.empty());
    EXPECT_EQ(none.prefix, "");
    EXPECT_EQ(none.unset, "");
    PtyEnv three = pty_env({{"A", "secret-a"}, {"B", ""}, {"C", "secret-c"}});
    // Carriers are numbered by position, and an empty value takes a number too: B is 1 and C is 2.
    EXPECT_EQ(three.env, (EnvList{{"__CLOUD_ACCESS_0", "secret-a"}, {"__CLOUD_ACCESS_1", ""},
                                  {"__CLOUD_ACCESS_2", "secret-c"}}));
    // The real names read their carriers first, and only then are the carriers blanked for the
    // started command. In the other order the names could come out empty.
    EXPECT_EQ(three.prefix, "A=\"$__CLOUD_ACCESS_0\" B=\"$__CLOUD_ACCESS_1\" C=\"$__CLOUD_ACCESS_2\" "
                            "__CLOUD_ACCESS_0= __CLOUD_ACCESS_1= __CLOUD_ACCESS_2= ");
    EXPECT_EQ(three.unset, "unset __CLOUD_ACCESS_0 __CLOUD_ACCESS_1 __CLOUD_ACCESS_2; ");
    EXPECT_EQ(three.names[2], (std::pair<std::string, std::string>{"C", "__CLOUD_ACCESS_2"}));
    // The command text can be seen in places the environment is not, so values may appear only in
    // `env`, never in the prefix.
    EXPECT_EQ(three.prefix.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace corvex::access
