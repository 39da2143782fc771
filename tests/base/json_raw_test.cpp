#include "base/json_raw.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvex::json_raw {
namespace {

TEST(JsonRawMember, GivesTheValueAsWritten) {
    struct Case {
        const char* text;
        const char* key;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {R"({"id":123456789012345678901234567890})", "id", "123456789012345678901234567890"},
        {R"({"jsonrpc":"2.0", "id" : 1e2 ,"method":"x"})", "id", "1e2"},
        {R"({"id":-0.50E+3})", "id", "-0.50E+3"},
        {R"({"id":null})", "id", "null"},
        {R"({"id":"a \"quoted\" } id"})", "id", R"("a \"quoted\" } id")"},
        {"{\"id\": {\"a\": [1, 2,\n 3], \"b\": \"x y\"}}", "id", R"({"a":[1,2,3],"b":"x y"})"},
        {R"({"params":{"id":5},"id":6})", "id", "6"},           // only the top level counts
        {R"({"id":1,"id":2})", "id", "2"},                       // the last, as a parser keeps it
        {R"({"\u0069d":7})", "id", "7"},                         // keys compare decoded
        {R"({"method":"x"})", "id", std::nullopt},
        {R"([{"id":1}])", "id", std::nullopt},                   // a batch has no id
        {R"({"id":1E400})", "id", "1E400"},                     // beyond a double, still JSON
        {R"({"id":1)", "id", std::nullopt},                      // not JSON
        {"not json", "id", std::nullopt},
        {R"({"id":01})", "id", std::nullopt},
        {R"({"id":1.})", "id", std::nullopt},
        {R"({"id":[1,]})", "id", std::nullopt},
        {R"({"id":1,})", "id", std::nullopt},
        {R"({"id":"\x"})", "id", std::nullopt},
        {"{\"id\":\"a\tb\"}", "id", std::nullopt},             // a raw tab inside a string
        {R"({"id":1} {})", "id", std::nullopt},
        {R"({id:1})", "id", std::nullopt},
        // Keys the parser refuses (broken UTF-8, a lone surrogate) match nothing and throw nothing.
        {"{\"k\xb8\":1,\"id\":2}", "id", "2"},
        {R"({"\ud800":1,"id":3})", "id", "3"},
    };
    for (const auto& c : cases) EXPECT_EQ(member(c.text, c.key), c.value) << c.text;
    // Deep nesting is followed without recursion.
    const std::string deep = R"({"id":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
    EXPECT_EQ(member(deep, "id")->size(), 400000u);
    EXPECT_EQ(member(R"({"id":)" + std::string(200000, '[') + "}", "id"), std::nullopt);
}

TEST(JsonRawCompact, OneLineWithEveryTokenKept) {
    EXPECT_EQ(compact("{\n  \"id\": 1E400,\n  \"result\": {\"text\": \"two  spaces\\nand a break\"}\n}\n"),
              R"({"id":1E400,"result":{"text":"two  spaces\nand a break"}})");
    EXPECT_EQ(compact("[1,\t2]"), "[1,2]");
    // Not JSON: still one line.
    EXPECT_EQ(compact("Bad\r\nGateway"), "Bad  Gateway");
}

TEST(JsonRawWritten, CarriesTheTextAndNothingElseLooksLikeIt) {
    const std::string text = R"({"b":1e2,"a":[true,null,"x"]})";
    const Json w = written(text);
    ASSERT_TRUE(written_text(w));
    EXPECT_EQ(*written_text(w), text);
    EXPECT_EQ(answer_text(w), text);  // the number keeps its spelling
    EXPECT_EQ(answer_value(w), Json::parse(text));
    // Ordinary values, the same value parsed, other binary values and the
    // shape a binary value dumps to are none of them written answers.
    const Json others[] = {Json::parse(text), Json(text), Json::binary({1, 2}), Json::binary({1, 2}, 7),
                           Json::parse(R"({"bytes":[123,125],"subtype":106})")};
    for (const auto& o : others) {
        EXPECT_FALSE(written_text(o)) << o.dump();
        EXPECT_EQ(answer_value(o), o);
    }
    EXPECT_EQ(answer_text(Json(std::string("bad \xff"))), "\"bad \xef\xbf\xbd\"");
    EXPECT_EQ(answer_text(Json::parse(text)), R"({"b":100.0,"a":[true,null,"x"]})");
}

}  // namespace
}  // namespace corvex::json_raw
