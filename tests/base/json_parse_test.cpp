/*
 * Pins down which texts `parse_json` accepts, what its errors say and how its options act.
 * Accepted texts are held against the library's own `Json::parse` or against copies of themselves,
 * refused ones mostly against the error message. The nesting limit, the NUL check and the report
 * of repeated keys are tested here as behaviour that `parse_json` shows its callers.
 */
#include "base/json_parse.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

#include "support/hostile.hpp"

namespace corvex {
namespace {

TEST(JsonParse, NestingUpToTheLimitParsesAndOneLevelMoreIsRefused) {
    struct Case {
        std::string text;
        bool parses;
    };
    const std::vector<Case> cases = {
        {test::nested_arrays(kJsonDepthLimit), true},
        {test::nested_arrays(kJsonDepthLimit + 1), false},
        {test::nested_objects(kJsonDepthLimit), true},
        {test::nested_objects(kJsonDepthLimit + 1), false},
        // The shape that once ended the app: very deep, then another member.
        {test::deep_then_key(), false},
    };
    for (const auto& c : cases) {
        auto doc = parse_json(c.text);
        EXPECT_EQ(doc.has_value(), c.parses) << c.text.substr(0, 40);
        // The expectation above lets the test go on after a mismatch, so `!doc` keeps `error()`
        // from being asked of a result that holds a value.
        if (!c.parses && !doc) {
            // The limit is spelled out here, so a change of `kJsonDepthLimit` needs a change of
            // this sentence too.
            EXPECT_EQ(doc.error().message, "The JSON text is nested deeper than 256 levels.");
        }
    }
}

TEST(JsonParse, AParsedDeepValueCanBeCopiedComparedAndWritten) {
    // The outer object takes one level itself, so the arrays get one less: 1 + 255 makes exactly
    // the 256 allowed.
    auto doc = parse_json(R"({"a":)" + test::nested_arrays(kJsonDepthLimit - 1) + R"(,"b":1})");
    ASSERT_TRUE(doc);
    Json copy = *doc;
    EXPECT_EQ(copy, *doc);
    // A failed second parse becomes a null value, which differs from the object and so fails the
    // comparison.
    EXPECT_EQ(parse_json(copy.dump()).value_or(Json()), *doc);
}

TEST(JsonParse, ALowerLimitIsHeld) {
    EXPECT_TRUE(parse_json("[[1]]", {.max_depth = 2}));
    // Only the brackets count as levels: the 1 inside `[[1]]` adds none, while this text opens a
    // third array.
    auto deep = parse_json("[[[1]]]", {.max_depth = 2});
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message, "The JSON text is nested deeper than 2 levels.");
}

TEST(JsonParse, SyntaxErrorsKeepTheParsersDescription) {
    auto doc = parse_json("{\"a\":");
    ASSERT_FALSE(doc);
    // The text is five characters long and ends too early, so the error stands at column 6, just
    // past its end.
    EXPECT_TRUE(doc.error().message.starts_with("parse error at line 1, column 6: ")) << doc.error().message;
    EXPECT_FALSE(parse_json(""));
    EXPECT_FALSE(parse_json("[1] 2"));
    EXPECT_FALSE(parse_json("\"\xff\""));
    // A NUL byte would end the text for the library's reader, which then took
    // "[1]" and dropped the rest unseen.
    using namespace std::string_literals;
    // The `s` suffix keeps the full length of each literal; as plain C strings they would end at
    // the NUL byte.
    for (const std::string& text : {"[1]\0garbage"s, "{\"a\":1}\0"s, "\"x\0y\""s}) {
        auto nul = parse_json(text);
        ASSERT_FALSE(nul) << testing::PrintToString(text);
        EXPECT_TRUE(nul.error().message.ends_with("the text holds a NUL byte")) << nul.error().message;
    }
}

TEST(JsonParse, DocumentsComeOutAsTheLibraryReadsThem) {
    // Key order, value types and a repeated key (the later value at the place
    // of the first), for small objects and for ones past the hash index size.
    std::string wide = "{";
    // Writes k0 to k39, each with a comma after it; the next piece then repeats k3 and k39 and
    // closes the object.
    for (int i = 0; i < 40; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    wide += R"("k3":"again","k39":[true,null,1.5,-2,18446744073709551615,{"x":{}}]})";
    const std::vector<std::string> texts = {
        R"({"z":1,"a":[1,"two",{"b":null}],"m":{"k":false}})",
        R"({"a":1,"b":2,"a":3})",
        wide,
        R"("just text")",
        "17",
        "[]",
    };
    for (const auto& text : texts) {
        auto doc = parse_json(text);
        ASSERT_TRUE(doc) << text;
        // Comparing the written text makes the order of the members count as well as their values.
        EXPECT_EQ(doc->dump(), Json::parse(text).dump()) << text;
    }
}

TEST(JsonParse, RepeatedKeysAreReportedWithTheirObjectsPath) {
    std::vector<std::pair<std::string, std::string>> seen;
    std::string many = R"({"list":[{)";
    for (int i = 0; i < 20; ++i) many += "\"k" + std::to_string(i) + "\":0,";
    many += R"("k7":1}],"a/b":{"~":1,"~":2},"top":1,"top":2})";
    auto doc = parse_json(many, {.on_repeated_key = [&](std::string_view path, std::string_view key) {
                                     // The views are copied into strings, so `seen` stays valid
                                     // after the callback returns.
                                     seen.emplace_back(path, key);
                                 }});
    ASSERT_TRUE(doc);
    // Paths are JSON Pointers, so the slash in "a/b" becomes "~1" and the top object is the empty
    // path, while the key itself comes unescaped.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"/list/0", "k7"}, {"/a~1b", "~"}, {"", "top"}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ((*doc)["list"][0]["k7"], 1);
    EXPECT_EQ((*doc)["top"], 2);
}

}  // namespace
}  // namespace corvex
