#include "roles/records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace corvex::roles {
namespace {

// Both readers of one input: from the text, and from the value it parses to.
struct Both {
    Result<Role> text;
    Result<Role> value;
};

Both read_both(const std::string& text) {
    return {role_from_text(text), role_from_value(Json::parse(text))};
}

std::string error_of(const Result<Role>& r) { return r ? std::string("(read)") : r.error().message; }

TEST(RoleRecord, IdAndNameAloneTakeEveryDefault) {
    auto both = read_both(R"({"id":"x","name":"X"})");
    ASSERT_TRUE(both.text) << both.text.error().message;
    ASSERT_TRUE(both.value);
    EXPECT_EQ(*both.text, *both.value);
    const Role& r = *both.text;
    EXPECT_EQ(r.skill, "");
    EXPECT_EQ(r.permission, "default");
    EXPECT_TRUE(r.allow.empty() && r.deny.empty() && r.skills.empty() && r.rules.empty());
    EXPECT_FALSE(r.cloud || r.needs_shell);
    EXPECT_FALSE(r.profile || r.agent || r.source);
    EXPECT_EQ(compact(r), R"({"id":"x","name":"X","skill":"","model":"","effort":"","permission":"default",)"
                          R"("allow":[],"deny":[],"skills":[],"rules":[],"cloud":false})");
}

TEST(RoleRecord, RefusalsNameTheirKeyOrExpectation) {
    struct Case {
        std::string input;
        std::string value_error;  // exact, from the parsed value
        std::string text_start;   // how the text reader's error begins
    };
    const Case cases[] = {
        {R"({"id":"x"})", "missing field `name`", "missing field `name` at line 1 column 10"},
        {R"({"skill":"s"})", "missing field `id`", "missing field `id`"},
        {R"({"id":"x","name":"X","cloud":null})", "invalid type: null, expected a boolean",
         "invalid type: null, expected a boolean at line 1 column 33"},
        {R"({"id":"x","name":"X","skill":null})", "invalid type: null, expected a string", "invalid type: null"},
        {R"({"id":"x","name":"X","needs_shell":null})", "invalid type: null, expected a boolean", "invalid type"},
        {R"({"id":"x","name":"X","deny":["a",3]})", "invalid type: integer `3`, expected a string", "invalid type"},
        {R"({"id":"x","name":"X","allow":"Read"})", "invalid type: string \"Read\", expected a sequence",
         "invalid type"},
        {R"(["x"])", "invalid length 1, expected struct Role with 15 elements", "invalid length 1"},
        {R"([])", "invalid length 0, expected struct Role with 15 elements", "invalid length 0"},
        {R"("x")", "invalid type: string \"x\", expected struct Role", "invalid type"},
        {R"({"id":"x","name":"X","source":"Corvex"})", "unknown variant `Corvex`, expected `own` or `corvex`",
         "unknown variant `Corvex`"},
        {R"({"id":"x","name":"X","source":{"own":null,"corvex":null}})",
         "invalid value: map, expected map with a single key", "expected value"},
        {R"({"id":"x","name":"X","source":{}})", "invalid value: map, expected map with a single key",
         "expected value"},
        {R"({"id":"x","name":"X","source":{"own":1}})", "invalid type: integer `1`, expected unit", "invalid type"},
        {R"({"id":"x","name":"X","source":7})", "invalid type: integer `7`, expected string or map", "expected value"},
        {R"({"id":"x","name":"X","profile":5})", "invalid type: integer `5`, expected struct Profile", "invalid type"},
        {R"({"id":"x","name":"X","profile":{"may_stop":null}})", "invalid type: null, expected a boolean",
         "invalid type"},
    };
    for (const auto& c : cases) {
        auto both = read_both(c.input);
        EXPECT_EQ(error_of(both.value), c.value_error) << c.input;
        EXPECT_TRUE(error_of(both.text).starts_with(c.text_start)) << c.input << " -> " << error_of(both.text);
        EXPECT_NE(error_of(both.text).find(" at line "), std::string::npos) << c.input;
    }
}

TEST(RoleRecord, TextAloneRefusesARepeatedKeyAndPlacesIt) {
    const std::string text = "{\"id\":\"x\",\n \"name\":\"A\",\n \"name\":\"B\"}";
    auto r = role_from_text(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "duplicate field `name` at line 3 column 7");
    // The same key in an unknown member's value is nobody's business.
    EXPECT_TRUE(role_from_text(R"({"id":"x","name":"X","extra":{"a":1,"a":2}})"));
    // A second key in the one-key form of a source is refused too.
    EXPECT_FALSE(role_from_text(R"({"id":"x","name":"X","source":{"own":null,"own":null}})"));
}

TEST(RoleRecord, NullLeavesOptionalFieldsAbsent) {
    auto both = read_both(R"({"id":"x","name":"X","agent":null,"source":null,"profile":null})");
    ASSERT_TRUE(both.text && both.value);
    EXPECT_FALSE(both.text->agent || both.text->source || both.text->profile);
    auto empty_profile = role_from_text(R"({"id":"x","name":"X","profile":{}})");
    ASSERT_TRUE(empty_profile);
    ASSERT_TRUE(empty_profile->profile);
    EXPECT_EQ(empty_profile->profile->availability, "now");
}

TEST(RoleRecord, SourceFormsAndUnknownKeys) {
    auto own = read_both(R"({"id":"x","name":"X","source":{"own":null},"whatever":[1,{"b":null}]})");
    ASSERT_TRUE(own.text && own.value);
    EXPECT_EQ(own.text->source, ModelSource::Own);
    EXPECT_EQ(compact(*own.text).find("whatever"), std::string::npos);
    EXPECT_EQ(source_from_text(R"("corvex")").value(), ModelSource::Corvex);
    EXPECT_FALSE(source_from_text(R"("own" )" "x"));  // trailing content is a syntax error
}

TEST(RoleRecord, ArrayFormsReadLikeTheObjectForm) {
    auto pair = read_both(R"(["x","X"])");
    ASSERT_TRUE(pair.text && pair.value);
    EXPECT_EQ(*pair.text, role_from_text(R"({"id":"x","name":"X"})").value());

    Json sixteen = Json::array({"x", "X", "", "", "", "default", Json::array(), Json::array(), Json::array(),
                                Json::array(), false, nullptr, nullptr, nullptr, false, false});
    EXPECT_EQ(error_of(role_from_value(sixteen)), "invalid length 16, expected fewer elements in array");
    EXPECT_TRUE(error_of(role_from_text(sixteen.dump())).starts_with("trailing characters at line 1"));

    const std::string profile_fields =
        R"([["build"],"commits",["repo"],["own_worktree"],["locked"],true,true,false,true,"G2","later"])";
    auto from_array = profile_from_text(profile_fields);
    ASSERT_TRUE(from_array) << from_array.error().message;
    auto from_object = profile_from_text(
        R"({"stages":["build"],"delivers":"commits","read":["repo"],"write":["own_worktree"],"deny_write":["locked"],)"
        R"("may_stop":true,"outside_development":true,"deletes_by_rule_only":true,"write_until":"G2",)"
        R"("availability":"later"})");
    ASSERT_TRUE(from_object);
    EXPECT_EQ(*from_array, *from_object);
    Json twelve = Json::parse(profile_fields);
    twelve.push_back("extra");
    EXPECT_EQ(profile_from_value(twelve).error().message, "invalid length 12, expected fewer elements in array");
    EXPECT_TRUE(profile_from_value(Json::array()));
}

TEST(RoleRecord, WriterLeavesOutFalseFlagsAndAbsentValues) {
    Profile p;
    p.delivers = "d";
    Json written = to_json(p);
    EXPECT_EQ(written.dump(), R"({"stages":[],"delivers":"d","read":[],"write":[],"deny_write":[],"may_stop":false,)"
                              R"("availability":"now"})");
}

TEST(RoleRecord, EveryFieldSurvivesBothForms) {
    Role r;
    r.id = "dev";
    r.name = "Dév \"quoted\"";
    r.skill = "line one\nline two";
    r.model = "opus";
    r.effort = "high";
    r.permission = "plan";
    r.allow = {"Read"};
    r.deny = {"Edit", "Write"};
    r.skills = {"cor-vex"};
    r.rules = {"a rule"};
    r.cloud = true;
    r.profile = Profile{.stages = {"build"},
                        .delivers = "x",
                        .read = {"repo"},
                        .write = {"locked"},
                        .deny_write = {"spec"},
                        .may_stop = true,
                        .outside_development = true,
                        .needs_person_to_publish = true,
                        .deletes_by_rule_only = true,
                        .write_until = "G2",
                        .availability = "later"};
    r.agent = "claude";
    r.source = ModelSource::Corvex;
    r.needs_shell = true;
    EXPECT_EQ(role_from_text(compact(r)).value(), r);
    EXPECT_EQ(role_from_text(pretty(r)).value(), r);
    EXPECT_EQ(role_from_value(to_json(r)).value(), r);
    EXPECT_EQ(pretty(r).substr(0, 21), "{\n  \"id\": \"dev\",\n  \"n");
}

}  // namespace
}  // namespace corvex::roles
