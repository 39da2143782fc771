#include "plugins/entry.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "plugins/files.hpp"
#include "plugins/mask.hpp"

namespace corvex::plugins {
namespace {

TEST(EntryJson, EachDialectGivesOneDefinition) {
    struct Case {
        const char* agent;
        const char* json;
        Entry entry;
    };
    const Case cases[] = {
        {"claude", R"({"command":"x","url":"https://u"})", {"stdio", "x", {}, "", {}, {}}},
        {"claude", R"({"type":"SSE","url":"https://u"})", {"sse", "", {}, "https://u", {}, {}}},
        {"gemini", R"({"url":"https://u"})", {"sse", "", {}, "https://u", {}, {}}},
        {"cursor", R"({"url":"https://u"})", {"http", "", {}, "https://u", {}, {}}},
        {"qwen", R"({"httpUrl":"https://h","type":"sse","url":"https://u"})", {"http", "", {}, "https://h", {}, {}}},
        {"claude", R"({"serverUrl":"https://s"})", {"http", "", {}, "https://s", {}, {}}},
        {"claude", R"({"url":"https://u","serverUrl":"https://s"})", {"http", "", {}, "https://u", {}, {}}},
        {"claude", R"({"command":["npx",3,"pkg"]})", {"stdio", "npx", {"pkg"}, "", {}, {}}},
        {"claude", R"({"command":["npx","pkg"],"args":["a",1]})", {"stdio", "npx", {"a", "1"}, "", {}, {}}},
        {"claude", R"({"command":"x","env":{"N":3,"B":true,"S":"s"}})",
         {"stdio", "x", {}, "", {{"N", "3"}, {"B", "true"}, {"S", "s"}}, {}}},
        {"gemini", R"({"type":"stdio"})", {"sse", "", {}, "", {}, {}}},
        {"claude", R"({"command":"x","env":"s","environment":{"A":"1"}})", {"stdio", "x", {}, "", {}, {}}},
        {"claude", R"({"command":"x","environment":{"A":"1"}})", {"stdio", "x", {}, "", {{"A", "1"}}, {}}},
        {"claude", R"({"type":"streamable-http","url":"https://u","headers":{"H":"v"}})",
         {"http", "", {}, "https://u", {}, {{"H", "v"}}}},
    };
    for (const Case& c : cases) EXPECT_EQ(entry_json(c.agent, Json::parse(c.json)), c.entry) << c.agent << c.json;
}

TEST(EntryJson, WrittenInEachAgentsDialect) {
    const Entry stdio{"stdio", "x", {}, "", {}, {}};
    const Entry http{"http", "", {}, "https://u", {}, {{"A", "1"}}};
    const Entry sse{"sse", "", {}, "https://u", {}, {}};
    struct Case {
        const char* agent;
        const Entry* entry;
        const char* json;
    };
    const Case cases[] = {
        {"claude", &stdio, R"({"type":"stdio","command":"x","args":[]})"},
        {"copilot", &stdio, R"({"type":"local","command":"x","args":[],"tools":["*"]})"},
        {"cursor", &stdio, R"({"command":"x","args":[]})"},
        {"gemini", &http, R"({"httpUrl":"https://u","headers":{"A":"1"}})"},
        {"qwen", &sse, R"({"url":"https://u"})"},
        {"cursor", &http, R"({"url":"https://u","headers":{"A":"1"}})"},
        {"claude", &sse, R"({"type":"sse","url":"https://u"})"},
        {"copilot", &http, R"({"type":"http","url":"https://u","headers":{"A":"1"},"tools":["*"]})"},
    };
    for (const Case& c : cases) EXPECT_EQ(json_of(c.agent, *c.entry).dump(), c.json) << c.agent;
    const Entry twice{"stdio", "x", {}, "", {{"A", "1"}, {"B", "2"}, {"A", "3"}}, {}};
    EXPECT_EQ(json_of("cursor", twice).dump(), R"({"command":"x","args":[],"env":{"A":"3","B":"2"}})");
}

TEST(EntryKeys, RecordKeysAndAddresses) {
    const std::optional<fs::path> p = fs::path("/work/app");
    EXPECT_EQ(rec_key("claude", "user", p, "n"), rec_key("claude", "user", std::nullopt, "n"));
    EXPECT_EQ(rec_key("claude", "plugin", p, "n"), "claude\x1fplugin\x1f/work/app\x1fn");
    EXPECT_EQ(rec_key("claude", "project", std::nullopt, "n"), "claude\x1fproject\x1f\x1fn");
    const std::string host = "https://h/";
    struct Case {
        std::string url;
        bool ok;
    };
    const Case cases[] = {
        {"https://h", true},        {"http://h:1/x?y#z", true}, {"https://:443/x", false},
        {"https:///x", false},      {"ftp://h", false},        {"https://h/a b", false},
        {"https://h/a\tb", false},  {"https://h/\xC2\xA0", false}, {"https://h/\xE3\x80\x80", false},
        {host + std::string(2048 - host.size(), 'a'), true}, {host + std::string(2049 - host.size(), 'a'), false},
    };
    for (const Case& c : cases) EXPECT_EQ(url_ok(c.url), c.ok) << c.url;
    EXPECT_EQ(ref_names("${A}-$B_1/x ${C:-d} $1 ${} ${open $"),
              (std::vector<std::string>{"A", "B_1", "C"}));
}

TEST(Masking, ValuesAndReferences) {
    struct Case {
        const char* value;
        bool reference;
    };
    const Case cases[] = {
        {" $HOME ", true}, {"${API_KEY:-default}", true}, {"Bearer ${TOKEN}", true}, {"Bearer abc", false},
        {"${}", false},    {"$", false},                  {"$1X", false},           {"op://vault/item/field", true},
        {"keychain:", true}, {"env:API_KEY", true},       {"8080", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_reference(c.value), c.reference) << c.value;
        EXPECT_EQ(mask_value(c.value), c.reference ? std::string(c.value) : std::string(kMask)) << c.value;
    }
    EXPECT_EQ(mask_value(""), "");
    EXPECT_TRUE(secret_word("MONKEY_PATH"));
    EXPECT_TRUE(secret_word("x-auth-token"));
    EXPECT_FALSE(secret_word("PORT"));
    EXPECT_TRUE(secret_word("\xC3\x84KEY"));
    EXPECT_FALSE(secret_word("K\xC3\x89Y"));
}

TEST(Masking, ArgumentsAndAddresses) {
    const std::string m(kMask);
    struct Case {
        std::vector<std::string> in;
        std::vector<std::string> out;
    };
    const Case cases[] = {
        {{"--api-key", "sk-123"}, {"--api-key", m}},
        {{"--api-key", "$KEY"}, {"--api-key", "$KEY"}},
        {{"--token=abc"}, {"--token=" + m}},
        {{"DEBUG=1"}, {"DEBUG=1"}},
        {{"-e", "API_KEY=sk-1"}, {"-e", "API_KEY=" + m}},
        {{"--token"}, {"--token"}},
        {{"-y", "pkg"}, {"-y", "pkg"}},
        {{"ghp_0123456789abcdefghijklmnopqrstuvwxyz"}, {m}},
    };
    for (const Case& c : cases) EXPECT_EQ(mask_args(c.in), c.out);
    // The user part and the secret query value are hidden before the final
    // redaction, which then marks both places.
    EXPECT_EQ(mask_url("https://ann:pw@h/x?api_key=abc&x=1&token="), "https://[redacted]@h/x?api_key=[redacted]&x=1&token=");
    EXPECT_EQ(mask_url("https://h/x?q=abc&n=1"), "https://h/x?q=abc&n=1");
    Json vars = shown_vars({{"PORT", "8080"}, {"KEY", "${K}"}});
    EXPECT_EQ(vars.dump(), Json::parse(R"([{"name":"PORT","value":"••••••","reference":false},
                                           {"name":"KEY","value":"${K}","reference":true}])")
                               .dump());
}

TEST(JsonText, KeepsTheFilesLook) {
    const Json doc = Json::parse(R"({"b":1,"a":{"x":[1,"\u0001"],"e":{},"l":[]}})");
    struct Case {
        std::optional<std::string> old;
        std::string out;
    };
    auto in_unit = [](const std::string& u) {
        return "{\n" + u + "\"b\": 1,\n" + u + "\"a\": {\n" + u + u + "\"x\": [\n" + u + u + u + "1,\n" + u + u + u +
               "\"\\u0001\"\n" + u + u + "],\n" + u + u + "\"e\": {},\n" + u + u + "\"l\": []\n" + u + "}\n}";
    };
    const std::string two = in_unit("  ");
    const std::string four = in_unit("    ");
    const std::string tabs = in_unit("\t");
    const Case cases[] = {
        {std::nullopt, two + "\n"},
        {"", two},
        {"{\"b\":1}", two},
        {"{\n    \"b\": 1,\n  \"a\": 2\n}\n", four + "\n"},
        {"{\r\n\t\"b\": 1\r\n}", tabs},
    };
    for (const Case& c : cases) EXPECT_EQ(*json_text(doc, c.old), c.out) << c.old.value_or("(none)");
    EXPECT_EQ(*json_text(Json::parse(R"({"k":"é/\u007f"})"), std::nullopt), "{\n  \"k\": \"é/\x7f\"\n}\n");
}

}  // namespace
}  // namespace corvex::plugins
