/*
 * Checks the rules for secret names, values, references and keys, then how a source is turned into
 * its value. Plain functions are tested at their limits. For resolving, a fixture puts a fake op
 * program in place, whose behaviour is read from a scenario file that each step rewrites first.
 * Failures of op reach the caller as one fixed message while the detail goes to the note callback,
 * so the tests check both.
 */
#include "secret_request/values.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/fixtures.hpp"
#include "support/memory_vault.hpp"

namespace corvex::secret_request {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SecretValues, Names) {
    // 64 characters is the longest name accepted and 65 is refused. The last bad name starts with
    // an accented letter in UTF-8, which does not count as a letter here.
    for (const std::string& ok : std::vector<std::string>{"GITHUB_TOKEN", "_x", "a1", std::string(64, 'A')}) EXPECT_TRUE(valid_name(ok)) << ok;
    for (const std::string& bad : std::vector<std::string>{"", "1ABC", "MY-TOKEN", "A B", std::string(65, 'A'), "\xc3\x89T"})
        EXPECT_FALSE(valid_name(bad)) << bad;
}

TEST(SecretValues, Values) {
    EXPECT_EQ(check_value("abc").error().message, "The value is shorter than 4 characters.");
    EXPECT_TRUE(check_value("abcd"));
    EXPECT_TRUE(check_value("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"));  // four characters
    EXPECT_EQ(check_value(std::string(16385, 'x')).error().message,
              "The value is longer than 16 KB or holds a NUL byte.");
    // 16 KB means 16 * 1024 = 16384, which still passes; one more is refused above.
    EXPECT_TRUE(check_value(std::string(16384, 'x')));
    // The explicit length keeps the NUL inside the string. Without it the string would end at "ab"
    // and be refused for being too short instead.
    EXPECT_FALSE(check_value(std::string("ab\0cd", 5)));
}

TEST(SecretValues, References) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"op://v/i/f", "op://v/i/f"},
        {"  op://v/i/f\t", "op://v/i/f"},
        {"op://v/i/f/g", "op://v/i/f/g"},
        {"op://v/i", std::nullopt},
        {"op://v//f", std::nullopt},
        {"op://v/i/", std::nullopt},
        {"op:/v/i/f", std::nullopt},
        {"op://v/i\t/f", std::nullopt},
        {"op://v/i/" + std::string(504, 'f'), std::nullopt},
        {"op://v/i/" + std::string(503, 'f'), "op://v/i/" + std::string(503, 'f')},
    };
    for (const auto& [in, out] : cases) {
        auto r = clean_op_ref(in);
        if (out) {
            EXPECT_EQ(r.value_or("<refused>"), *out) << in;
        } else {
            ASSERT_FALSE(r) << in;
            EXPECT_EQ(r.error().message, "A 1Password reference looks like op://vault/item/field.");
        }
    }
}

TEST(SecretValues, ProjectIdsAndKeys) {
    EXPECT_EQ(project_id("/home/p/app").size(), 12u);
    EXPECT_EQ(project_id("/home/p/app"), project_id("/home/p/app"));
    // The path is hashed as written, so a trailing slash makes another project. The same spelling
    // must be used when an item is stored and when it is looked up.
    EXPECT_NE(project_id("/home/p/app"), project_id("/home/p/app/"));
    EXPECT_EQ(project_id(""), "e3b0c44298fc");  // SHA-256 of nothing
    EXPECT_EQ(item_key("", "X"), "secret:e3b0c44298fc:X");
    // A static function that gets no value, so its text cannot depend on one.
    EXPECT_EQ(Secret::debug(), "Secret(redacted)");
}

class SecretResolve : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        // The link gives the fake the name op in the test's own bin directory, and env.op below
        // points straight to it.
        fs::create_symlink(fs::path(CORVEX_SOURCE_DIR) / "tests" / "fakes" / "op", bin() / "op");
        scenario_path = root() / "op-scenario.json";
        env_scenario = std::make_unique<test::ScopedEnv>("FAKE_OP_SCENARIO", scenario_path.string());
        env_log = std::make_unique<test::ScopedEnv>("FAKE_OP_LOG", (root() / "op-log.jsonl").string());
        env.op = bin() / "op";
        env.vault = std::make_shared<test::MemoryVault>();
        env.note = [this](const std::string& text) { notes.push_back(text); };
    }
    // Replaces the whole scenario, so it must be called before the resolve it is meant for.
    void answer(const Json& a) { test::write_file(scenario_path, Json{{"default", a}}.dump()); }
    // Resolves a source that must fail and returns the last note. Old notes are cleared first, so
    // a stale one cannot pass for the new one. The caller's error has to be kOpFailed whatever
    // went wrong, and the placeholder texts make an unexpected outcome readable in the failed
    // comparison.
    std::string note_after(const Source& s) {
        notes.clear();
        auto r = resolve(env, s);
        EXPECT_FALSE(r);
        if (r) return "<read>";
        EXPECT_EQ(r.error().message, kOpFailed);
        return notes.empty() ? "<no note>" : notes.back();
    }
    fs::path scenario_path;
    std::unique_ptr<test::ScopedEnv> env_scenario, env_log;
    Env env;
    std::vector<std::string> notes;
};

TEST_F(SecretResolve, OnePassword) {
    const Source src = Source::op("op://v/i/f");
    answer({{"stdout", "it's a\nvalue"}});
    auto ok = resolve(env, src);
    ASSERT_TRUE(ok);
    // Quotes and line breaks come through unchanged.
    EXPECT_EQ(ok->reveal(), "it's a\nvalue");
    // The log holds exactly one line, so op ran once, with the reference as an argument of its
    // own.
    EXPECT_EQ(test::read_file(root() / "op-log.jsonl"), "{\"argv\": [\"read\", \"--no-newline\", \"op://v/i/f\"]}\n");

    // Only the first stderr line with text is used. It is trimmed, its reference is replaced by
    // "the reference", and the line "more" is dropped.
    answer({{"exit", 1}, {"stderr", "\n  [ERROR] op://v/i/f isn't an item  \nmore\n"}});
    EXPECT_EQ(note_after(src), "1Password: op could not read that reference: [ERROR] the reference isn't an item");
    answer({{"exit", 1}});
    EXPECT_EQ(note_after(src), "1Password: op could not read that reference: no answer");
    // The byte ff never occurs in valid UTF-8, so this output cannot be taken as text.
    answer({{"stdout_hex", "ff00ff41"}});
    EXPECT_EQ(note_after(src), "1Password: op's answer is not text.");
    answer({{"stdout", "abc"}});
    EXPECT_EQ(note_after(src), "1Password: The value is shorter than 4 characters.");
    // The limit is lowered before the fake hangs, and the note reports the configured number of
    // seconds.
    env.op_limit = 1s;
    answer({{"hang", true}});
    EXPECT_EQ(note_after(src), "1Password: op did not answer within 1 s (is 1Password locked?).");
    env.op.reset();
    const std::string missing = note_after(src);
    EXPECT_TRUE(missing.starts_with("1Password: The 1Password CLI (op) is not installed. Install the 1Password CLI"))
        << missing;
    EXPECT_NE(missing.find("Copy Secret Reference."), std::string::npos);
}

TEST_F(SecretResolve, VaultAndPasted) {
    auto r = resolve(env, Source::vault(item_key("/p", "TOKEN")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "The system keyring has no such item for this project.");
    ASSERT_TRUE(env.vault->set(item_key("/p", "TOKEN"), "kept-value"));
    EXPECT_EQ(resolve(env, Source::vault(item_key("/p", "TOKEN")))->reveal(), "kept-value");
    // The vault accepts the short value, so the length rule is applied again when the value is
    // resolved. Unlike with op, the caller gets the reason itself.
    ASSERT_TRUE(env.vault->set(item_key("/p", "SHORT"), "abc"));
    EXPECT_EQ(resolve(env, Source::vault(item_key("/p", "SHORT"))).error().message,
              "The value is shorter than 4 characters.");
    EXPECT_EQ(resolve(env, Source::pasted(Secret("pasted-1")))->reveal(), "pasted-1");
}

}  // namespace
}  // namespace corvex::secret_request
