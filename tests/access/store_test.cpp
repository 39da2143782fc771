#include "access/store.hpp"

#include <gtest/gtest.h>

#include "access/state.hpp"
#include "support/fixtures.hpp"
#include "support/memory_vault.hpp"

namespace corvex::access {
namespace {

namespace fs = std::filesystem;

class AccessStore : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        fs::create_directories(app_data());
        path = app_data() / "model-access.json";
    }
    Store with_keys(std::vector<std::string> keys) {
        Store s;
        s.keys = std::move(keys);
        return s;
    }
    fs::path path;
    test::MemoryVault vault;
};

TEST_F(AccessStore, KeyRules) {
    struct Case {
        std::string key;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"sk-abcdef", true},           {"  sk-abcdef \t", true},  {"sk-abc def", false}, {"1234567", false},
        {std::string(512, 'k'), true}, {std::string(513, 'k'), false}, {"sk-ab\xc3\xa9" "cdef", false},
        {"sk-abc\x01" "def", false},
    };
    for (const auto& c : cases) {
        auto r = set_key(vault, path, "anthropic", c.key);
        EXPECT_EQ(r.has_value(), c.ok) << c.key;
        if (!c.ok) {
            EXPECT_EQ(r.error().message, "That doesn't look like an API key.");
        }
    }
    EXPECT_EQ(vault.get("anthropic"), std::string(512, 'k'));
    EXPECT_EQ(load_from(path).keys, std::vector<std::string>{"anthropic"});
}

TEST_F(AccessStore, TheFileHoldsProvidersOnlyInItsOwnForm) {
    ASSERT_TRUE(set_key(vault, path, "openai", " sk-marker-1234 "));
    ASSERT_TRUE(set_key(vault, path, "anthropic", "sk-ant-5678"));
    EXPECT_EQ(vault.get("openai"), "sk-marker-1234");
    const std::string text = test::read_file(path);
    EXPECT_EQ(text, "{\n  \"keys\": [\n    \"openai\",\n    \"anthropic\"\n  ],\n  \"map\": {},\n  \"helpers\": [],\n"
                    "  \"custom_base\": \"\"\n}");
    EXPECT_EQ(text.find("sk-"), std::string::npos);
    EXPECT_EQ(test::mode_of(path) & 0777, 0600u);
}

TEST_F(AccessStore, RefusalsBeforeAnyChange) {
    vault.answers = false;
    auto r = set_key(vault, path, "openai", "sk-1234567890");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kVaultMissing);
    vault.answers = true;
    EXPECT_EQ(set_key(vault, path, "mistral", "sk-1234567890").error().message, "Unknown provider.");
    EXPECT_EQ(set_key(vault, path, "custom", "sk-1234567890").error().message, "Set the custom base URL first.");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(vault.items().empty());
    Store s;
    ASSERT_TRUE(apply_base(s, "https://llm.example.com"));
    ASSERT_TRUE(save_to(path, s));
    EXPECT_TRUE(set_key(vault, path, "custom", "sk-1234567890"));
}

TEST_F(AccessStore, ARefusedVaultCallPutsTheFileBack) {
    ASSERT_TRUE(set_key(vault, path, "openai", "sk-1234567890"));
    const std::string before = test::read_file(path);
    vault.refuse_writes = true;
    auto r = set_key(vault, path, "anthropic", "sk-ant-1234567");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "System keyring: the write was refused");
    EXPECT_EQ(test::read_file(path), before);
    auto removed = remove_key(vault, path, "openai");
    ASSERT_FALSE(removed);
    EXPECT_EQ(test::read_file(path), before);
    EXPECT_EQ(vault.get("openai"), "sk-1234567890");

    // The first key ever, refused: no file is left behind.
    fs::remove(path);
    EXPECT_FALSE(set_key(vault, path, "xai", "sk-1234567890"));
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(AccessStore, RemovingAKeyUnmapsItsAgentsButKeepsHelpers) {
    Store s = with_keys({"openai", "anthropic"});
    ASSERT_TRUE(apply_map(s, "codex", "openai"));
    ASSERT_TRUE(apply_map(s, "qwen", "openai"));
    ASSERT_TRUE(apply_map(s, "claude", "anthropic"));
    ASSERT_TRUE(apply_helper(s, "codex", true));
    ASSERT_TRUE(save_to(path, s));
    ASSERT_TRUE(vault.set("openai", "sk-1234567890"));
    auto r = remove_key(vault, path, "openai");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->keys, std::vector<std::string>{"anthropic"});
    EXPECT_EQ(r->map, (std::map<std::string, std::string>{{"claude", "anthropic"}}));
    EXPECT_EQ(r->helpers, std::vector<std::string>{"codex"});
    EXPECT_EQ(vault.get("openai"), std::nullopt);
    EXPECT_TRUE(remove_key(vault, path, "openai"));  // a missing item is no error
    EXPECT_EQ(remove_key(vault, path, "nope").error().message, "Unknown provider.");
}

TEST_F(AccessStore, MapAndHelperEdits) {
    Store s = with_keys({"openai"});
    EXPECT_EQ(apply_map(s, "copilot", "openai").error().message, "This agent can't use that provider's key.");
    EXPECT_EQ(apply_map(s, "claude", "anthropic").error().message, "Add that provider's key first.");
    EXPECT_EQ(apply_map(s, "zed", "openai").error().message, "Unknown agent: zed");
    EXPECT_EQ(apply_helper(s, "codex", true).error().message, "Choose a key for this agent first.");
    ASSERT_TRUE(apply_map(s, "codex", "openai"));
    ASSERT_TRUE(apply_map(s, "qwen", "openai"));
    ASSERT_TRUE(apply_helper(s, "codex", true));
    ASSERT_TRUE(apply_helper(s, "qwen", true));
    ASSERT_TRUE(apply_helper(s, "codex", true));
    EXPECT_EQ(s.helpers, (std::vector<std::string>{"qwen", "codex"}));
    ASSERT_TRUE(apply_helper(s, "zed", false));
    ASSERT_TRUE(apply_map(s, "codex", ""));
    EXPECT_FALSE(s.map.contains("codex"));
    EXPECT_EQ(s.helpers, std::vector<std::string>{"qwen"});
}

TEST_F(AccessStore, BaseUrls) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"  https://llm.example.com//  ", "https://llm.example.com"},
        {"http://localhost:8080/", "http://localhost:8080"},
        {"http://127.0.0.1", "http://127.0.0.1"},
        {"http://[::1]:9/v1", "http://[::1]:9/v1"},
        {"http://localhost8080", std::nullopt},
        {"http://localhost.example.com", std::nullopt},
        {"http://127.0.0.10", std::nullopt},
        {"https://llm.example.com/a b", std::nullopt},
        {"https://llm.example.com/a\xe3\x80\x80" "b", std::nullopt},
        {"https://" + std::string(300, 'a'), std::nullopt},
        {"http://llm.example.com", std::nullopt},
        {"HTTPS://llm.example.com", std::nullopt},
        {"https://", std::nullopt},
    };
    for (const auto& [in, out] : cases) {
        auto r = clean_base(in);
        if (out) {
            EXPECT_EQ(r.value_or("<refused>"), *out) << in;
        } else {
            ASSERT_FALSE(r) << in;
            EXPECT_EQ(r.error().message, "The base URL must start with https:// (http:// only for localhost).");
        }
    }
    Store s;
    s.custom_base = "https://a.example";
    ASSERT_TRUE(apply_base(s, "   "));
    EXPECT_EQ(s.custom_base, "");
}

TEST_F(AccessStore, UnreadableFilesReadEmptyAndAreMovedAside) {
    const std::vector<std::string> bad = {
        R"({"keys": "anthropic"})",
        R"({"keys": ["a"], "keys": ["b"]})",
        R"({"map": {"claude": 1}})",
        R"({"custom_base": null})",
        "not json",
    };
    for (std::size_t n = 0; n < bad.size(); ++n) {
        const std::string& text = bad[n];
        test::write_file(path, text);
        EXPECT_EQ(load_from(path), Store{}) << text;
        EXPECT_FALSE(fs::exists(path)) << text;
        // Each damage keeps its own copy under the next free name.
        const std::string kept = n == 0 ? ".damaged" : ".damaged-" + std::to_string(n + 1);
        EXPECT_EQ(test::read_file(fs::path(path.string() + kept)), text);
    }
    test::write_file(path, R"({"keys": ["openai"], "extra": 1})");
    EXPECT_EQ(load_from(path).keys, std::vector<std::string>{"openai"});
}

TEST_F(AccessStore, ALinkInTheStoresPlaceIsLeftAlone) {
    const fs::path target = root() / "elsewhere.json";
    test::write_file(target, R"({"keys": ["openai"]})");
    fs::create_symlink(target, path);
    EXPECT_EQ(load_from(path), Store{});
    EXPECT_FALSE(set_key(vault, path, "openai", "sk-1234567890"));
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(test::read_file(target), R"({"keys": ["openai"]})");
}

TEST_F(AccessStore, EditsNeedTheDataFolder) {
    testing::set_data_dir(std::nullopt);
    EXPECT_EQ(edit([](Store&) { return Status{}; }).error().message, kNotReady);
    EXPECT_EQ(set_key_state("openai", "sk-1234567890").error().message, kNotReady);
    EXPECT_EQ(load(), Store{});
}

}  // namespace
}  // namespace corvex::access
