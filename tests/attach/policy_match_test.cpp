// Anchors of policy patterns and the rules over a pattern.
#include "attach/policy_layers.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace corvex::policy_layers {
namespace {

using Opt = std::optional<std::string>;

// An anchor is the fixed text at the front of a pattern, and each row gives three readings of it
// that differ on purpose; std::nullopt means the pattern has no such anchor, which the rules below
// treat differently from an anchor that fails to meet.
TEST(PolicyAnchors, Table) {
    struct Row {
        const char* pattern;
        Opt literal;
        Opt cloud;
        Opt local;
    };
    const Row rows[] = {
        {"config/secrets/", "config/secrets/", "config/secrets", std::nullopt},
        {"config/*.pem", "config/", "config/", std::nullopt},
        {"*.env", std::nullopt, std::nullopt, std::nullopt},
        {"secrets/", "secrets/", std::nullopt, std::nullopt},
        {"secrets", "secrets", std::nullopt, std::nullopt},
        {"**/id_rsa", std::nullopt, std::nullopt, std::nullopt},
        {"!secrets/", "!secrets/", std::nullopt, std::nullopt},
        {"/etc/x/", "/etc/x/", std::nullopt, std::nullopt},
        {"docs/**", "docs/", "docs/", "docs"},
        {"src/**/*.rs", "src/", "src/", "src/"},
        {"src/*", "src/", "src/", "src/"},
        {"src*", "src", std::nullopt, "src"},
        {"a/**/b/**/c", "a/", "a/", std::nullopt},
        {"**/x", std::nullopt, std::nullopt, std::nullopt},
        {"**/*", std::nullopt, std::nullopt, std::nullopt},
        {"*", std::nullopt, std::nullopt, std::nullopt},
        {"src/main.rs", "src/main.rs", "src/main.rs", std::nullopt},
        {"src/**/x/**", "src/", "src/", "src/"},
        {"config/sec*", "config/sec", "config/sec", "config/sec"},
        {"dös/[ab]*", "dös/", "dös/", "dös/"},
        {"", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& r : rows) {
        // The expectations do not stop the loop, so the trace is what tells which pattern a
        // failure belongs to.
        SCOPED_TRACE(r.pattern);
        EXPECT_EQ(literal(r.pattern), r.literal);
        EXPECT_EQ(cloud_anchor(r.pattern), r.cloud);
        EXPECT_EQ(anchor(r.pattern), r.local);
    }
}

// Either text may be the longer one: docs is a prefix of docs/api/ once case is folded. The
// comparison takes no notice of folder borders, so src meets src2/keys, but configs and
// config/secrets part at the seventh character.
TEST(PolicyAnchors, MeetIsAPlainPrefixIgnoringAsciiCase) {
    EXPECT_TRUE(prefixes_meet("Docs", "docs/api/"));
    EXPECT_TRUE(prefixes_meet("src", "src2/keys"));
    EXPECT_TRUE(prefixes_meet("same", "same"));
    EXPECT_FALSE(prefixes_meet("configs", "config/secrets"));
    EXPECT_FALSE(prefixes_meet("docs", "config/secrets"));
    EXPECT_FALSE(prefixes_meet("Ä", "ä"));  // only ASCII letters fold
}

Json doc_with(Json cloud_rules, Json project_rules = Json::array(), Json state = nullptr) {
    Json doc = {{"kind", "policies.layers"},
                {"cloud", {{"rules", std::move(cloud_rules)}}},
                {"project", {{"rules", std::move(project_rules)}}}};
    // Without a state the key is left out rather than set to null.
    if (!state.is_null()) doc["cloud"]["state"] = state;
    return doc;
}

Json rule(const char* id, const char* action, const char* match) {
    return {{"id", id}, {"action", action}, {"match", match}};
}

// A cloud exclude or never_send rule counts when its anchor and the pattern's meet, as
// config/secrets and config/sec do. When either side has no anchor the rule counts as well, so a
// doubtful case is answered with a rule. A match that is no string, such as 5, drops the rule
// instead.
TEST(PolicyOver, CloudRuleOverAPattern) {
    struct Row {
        Json rule;
        const char* pattern;
        bool over;
    };
    const Row rows[] = {
        {rule("cloud:a", "exclude", "config/secrets/"), "config/**", true},
        {rule("cloud:a", "never_send", "config/secrets/"), "config/sec*", true},
        {rule("cloud:a", "exclude", "config/secrets/"), "configs/**", false},
        {rule("cloud:a", "exclude", "config/secrets/"), "docs/**", false},
        {rule("cloud:a", "exclude", "config/secrets/"), "src/main.rs", true},  // no local anchor
        {rule("cloud:a", "exclude", "!secrets/"), "docs/**", true},            // no cloud anchor
        {rule("cloud:a", "redact", "*.env"), "docs/**", false},                // redact never counts here
        {rule("cloud:a", "exclude", "src2/keys/"), "src*", true},
        {Json{{"id", "cloud:a"}, {"action", "exclude"}, {"match", 5}}, "docs/**", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.rule.dump() + " over " + r.pattern);
        // The document stays in a local while the returned pointer is read.
        const Json doc = doc_with(Json::array({r.rule}));
        const Json* found = cloud_rule_over(doc, r.pattern);
        EXPECT_EQ(found != nullptr, r.over);
        if (found) {
            EXPECT_EQ(*found, r.rule);
        }
    }
    EXPECT_EQ(cloud_rule_over(Json{{"kind", "x"}}, "a/**"), nullptr);
}

TEST(PolicyOver, ProjectRuleOverAPatternCountsRedactAndLimitButNotSecurityDefaults) {
    Json security = rule("security:env", "exclude", "**/*");
    security["origin"] = {{"level", "security_default"}};
    const Json doc = doc_with(Json::array(), Json::array({security, rule("project:n", "never_send", "vendor/**"),
                                                          rule("project:v", "max_tokens", "vendor/secrets/*")}));
    const Json* found = project_rule_over(doc, "vendor/**");
    ASSERT_NE(found, nullptr);
    // The never_send rule stands earlier with the very pattern that is asked about, yet the
    // max_tokens rule is the one returned.
    EXPECT_EQ((*found)["id"], "project:v");
    EXPECT_EQ(project_rule_over(doc, "docs/**"), nullptr);
}

// A state that is a number and a cloud entry that is a plain string both answer false without an
// exception, so a malformed document is not taken as frozen.
TEST(PolicyOver, FrozenOnlyForTheTwoStates) {
    EXPECT_TRUE(cloud_frozen(doc_with(Json::array(), Json::array(), "invalid")));
    EXPECT_TRUE(cloud_frozen(doc_with(Json::array(), Json::array(), "offline_last_known")));
    EXPECT_FALSE(cloud_frozen(doc_with(Json::array(), Json::array(), "ok")));
    EXPECT_FALSE(cloud_frozen(doc_with(Json::array(), Json::array(), Json(1))));
    EXPECT_FALSE(cloud_frozen(Json{{"cloud", "invalid"}}));
}

}  // namespace
}  // namespace corvex::policy_layers
