#include "base/json_fast.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "support/hostile.hpp"

namespace corvex {
namespace {

using namespace std::string_literals;

struct ParseOutcome {
    bool ok = false;
    std::string text;  // the value written out, or the error message
    std::vector<std::pair<std::string, std::string>> repeated;
};

template <typename Parse>
ParseOutcome run(Parse parse, const std::string& text, std::size_t max_depth) {
    ParseOutcome out;
    JsonParseOptions options{.max_depth = max_depth,
                             .on_repeated_key = [&](std::string_view path, std::string_view key) {
                                 out.repeated.emplace_back(path, key);
                             }};
    auto doc = parse(text, options);
    out.ok = doc.has_value();
    // The types matter as much as the values: an unsigned and a signed 5 are
    // written alike, so each number's kind is added to the text.
    if (doc) {
        out.text = doc->dump();
        std::string kinds;
        auto walk = [&](auto&& self, const Json& v) -> void {
            kinds += v.type_name();
            if (v.is_number_unsigned()) kinds += 'u';
            if (v.is_structured())
                for (const auto& c : v) self(self, c);
        };
        walk(walk, *doc);
        out.text += " " + kinds;
    } else {
        out.text = doc.error().message;
    }
    return out;
}

// One table of the entry point's rules, run on both parsers: the same text
// gives the same value (members in the text's order, number kinds), the
// same refusal with the same message, and the same repeated-key reports.
TEST(JsonFast, BothParsersKeepTheSameRules) {
    std::string wide = "{";
    for (int i = 0; i < 40; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    wide += R"("k3":"again","k39":[true,null,1.5,-2,18446744073709551615,{"x":{}}]})";
    std::string nested_repeats = R"({"list":[{)";
    for (int i = 0; i < 20; ++i) nested_repeats += "\"k" + std::to_string(i) + "\":0,";
    nested_repeats += R"("k7":1}],"a/b":{"~":1,"~":2},"top":1,"top":2})";
    const std::string long_string = "[\"" + std::string(3u << 20, 'r') + "\",{\"a\":1,\"a\":2}]";

    struct Case {
        std::string text;
        bool ok;
        std::size_t max_depth = kJsonDepthLimit;
    };
    const std::vector<Case> cases = {
        // Values and order.
        {R"({"z":1,"a":[1,"two",{"b":null}],"m":{"k":false}})", true},
        {wide, true},
        {R"("just text")", true},
        {" \t\r\n17 \n", true},
        {"[-0, 0, 1.0, 1E2, -5, 9223372036854775807, 9223372036854775808, -9223372036854775808]", true},
        {R"({"at":"2025-06-01","n":0,"m":-0})", true},
        {R"({"at":"a-0b","n":0})", true},
        {R"(["\u00e9\ud83d\ude00\n\"\\\/"])", true},
        {"[\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"]", true},
        // Numbers at the edges of 64 bits and of a double.
        {"[18446744073709551616]", true},
        {"[-9223372036854775809]", true},
        {"[1e400]", false},
        {"[1.7976931348623157e308, 5e-324, 0.1]", true},
        // Repeated keys: the later value at the place of the first, reported.
        {R"({"a":1,"b":2,"a":3})", true},
        {nested_repeats, true},
        {long_string, true},
        // A zero and a "-0" in a string send the text to the other parser:
        // its repeats are reported once, not once per parser.
        {R"({"n":0,"k":1,"s":"a -0","k":2})", true},
        // Depth.
        {test::nested_arrays(kJsonDepthLimit), true},
        {test::nested_arrays(kJsonDepthLimit + 1), false},
        {test::nested_objects(kJsonDepthLimit), true},
        {test::nested_objects(kJsonDepthLimit + 1), false},
        {test::nested_arrays(2000), false},
        {test::deep_then_key(), false},
        {"[[1]]", true, 2},
        {"[[[1]]]", false, 2},
        // NUL bytes, anywhere.
        {"[1]\0garbage"s, false},
        {"{\"a\":1}\0"s, false},
        {"\"x\0y\""s, false},
        // Strict UTF-8.
        {"\"\xff\"", false},
        {"\"\xc0\xaf\"", false},
        {"\"\xed\xa0\x80\"", false},
        {"\"\xe2\x82\"", false},
        {"\"\xf4\x90\x80\x80\"", false},
        {R"(["\ud800"])", false},
        // Control characters must be escaped.
        {"\"a\x01z\"", false},
        {"\"a\nz\"", false},
        // Syntax.
        {"", false},
        {"   ", false},
        {"{\"a\":", false},
        {"[1] 2", false},
        {"[1,]", false},
        {"{\"a\" 1}", false},
        {"[01]", false},
        {"[1.]", false},
        {"[+1]", false},
        {"[NaN]", false},
        {"[tru]", false},
        {"{'a':1}", false},
        {"[1]/*x*/", false},
    };
    for (const auto& c : cases) {
        const std::string shown = testing::PrintToString(c.text.substr(0, 60));
        const ParseOutcome slow = run([](std::string_view t, const JsonParseOptions& o) { return parse_json(t, o); },
                                 c.text, c.max_depth);
        const ParseOutcome fast = run([](std::string_view t, const JsonParseOptions& o) { return parse_json_fast(t, o); },
                                 c.text, c.max_depth);
        EXPECT_EQ(slow.ok, c.ok) << shown;
        EXPECT_EQ(fast.ok, slow.ok) << shown;
        EXPECT_EQ(fast.text, slow.text) << shown;
        EXPECT_EQ(fast.repeated, slow.repeated) << shown;
    }
}

TEST(JsonFast, RepeatedKeysAreReportedWithTheirObjectsPath) {
    std::string many = R"({"list":[{)";
    for (int i = 0; i < 20; ++i) many += "\"k" + std::to_string(i) + "\":0,";
    many += R"("k7":1}],"a/b":{"~":1,"~":2},"top":1,"top":2})";
    std::vector<std::pair<std::string, std::string>> seen;
    auto doc = parse_json_fast(many, {.on_repeated_key = [&](std::string_view path, std::string_view key) {
                                          seen.emplace_back(path, key);
                                      }});
    ASSERT_TRUE(doc);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"/list/0", "k7"}, {"/a~1b", "~"}, {"", "top"}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ((*doc)["list"][0]["k7"], 1);
    EXPECT_EQ((*doc)["list"][0].size(), 20u);
    EXPECT_EQ((*doc)["top"], 2);
    EXPECT_EQ(doc->begin().key(), "list");
}

// A reader that keeps some members gets what the whole parse gives less the
// others, and the same refusals: the members it skips are still held to
// every rule (depth, NUL, UTF-8, grammar) without being built.
TEST(JsonFast, KeptMembersMatchTheWholeParseLessTheOthers) {
    const std::vector<std::string_view> keep = {"id", "method", "params"};
    const std::string deep_skipped = R"({"id":1,"junk":)" + std::string(40, '[') + std::string(40, ']') + "}";
    struct Case {
        std::string text;
        std::size_t max_depth = kJsonDepthLimit;
    };
    const std::vector<Case> cases = {
        {R"({"jsonrpc":"2.0","id":7,"method":"m","params":{"a":[1,{"b":null}]}})"},
        {R"({"params":{"z":1,"a":2},"junk":"x","id":"s"})"},  // the text's order, not the list's
        {R"({"id":1,"id":2,"method":"m"})"},                   // repeated kept key: the later value, first place
        {R"({"junk":1,"junk":2,"id":1})"},                     // repeated skipped key: reported, not built
        {R"({"junk":{"a":1,"a":2},"params":{"b":1,"b":2}})"},  // repeats inside both
        {R"({"junk":-0,"id":1})"},                             // "-0" only where nothing is built
        {R"({"id":-0,"method":0})"},                           // "-0" kept: signed, beside an unsigned 0
        {R"({"id":0,"junk":"-0"})"},
        {R"({"junk":123456789012345678901234567890,"id":1})"},  // beyond 64 bits, skipped
        {R"({"id":123456789012345678901234567890})"},           // beyond 64 bits, kept
        {R"({"junk":1e400,"id":1})"},
        {deep_skipped, 64},
        {deep_skipped, 41},
        {deep_skipped, 40},  // too deep, though only in a skipped member
        {R"({"params":[[[1]]]})", 3},
        {R"({"params":[[[1]]]})", 4},
        {R"({"junk":[[[1]]]})", 3},
        {R"({})", 0},
        {R"({"junk":"\ud800"})"},       // lone surrogate in a skipped member
        {"{\"junk\":\"\xff\",\"id\":1}"},  // invalid UTF-8 in a skipped member
        {"{\"junk\":\"a\0b\",\"id\":1}"s},
        {R"({"junk":[1,],"id":1})"},
        {R"({"junk":1,"id":1)"},
        {R"([{"id":1},{"junk":2}])"},  // not an object on top: kept whole
        {R"("text")"},
        {R"({"junk":"a","other":[1,2,3]})"},  // nothing kept: an empty object
    };
    auto kept_of_whole = [&](std::string_view t, const JsonParseOptions& o) -> Result<Json> {
        auto whole = parse_json(t, o);
        if (!whole || !whole->is_object()) return whole;
        Json out = Json::object();
        for (auto& [k, v] : whole->items())
            if (std::find(keep.begin(), keep.end(), k) != keep.end()) out[k] = v;
        return out;
    };
    for (const auto& c : cases) {
        const std::string shown = testing::PrintToString(c.text.substr(0, 60)) + " depth " + std::to_string(c.max_depth);
        const ParseOutcome old_path = run(kept_of_whole, c.text, c.max_depth);
        const ParseOutcome new_path = run([&](std::string_view t, const JsonParseOptions& o) { return parse_json_kept(t, keep, o); },
                                     c.text, c.max_depth);
        EXPECT_EQ(new_path.ok, old_path.ok) << shown;
        EXPECT_EQ(new_path.text, old_path.text) << shown;
        EXPECT_EQ(new_path.repeated, old_path.repeated) << shown;
        // Without a repeated-key listener the skipped members take the
        // other route (a depth walk), with the same outcome.
        auto quiet = parse_json_kept(c.text, keep, {.max_depth = c.max_depth});
        EXPECT_EQ(quiet.has_value(), old_path.ok) << shown;
        if (quiet && old_path.ok) {
            EXPECT_EQ(old_path.text.substr(0, quiet->dump().size()), quiet->dump()) << shown;
        }
    }
}

// The written text of a value is the text its parse dumps to, byte for byte
// (what the front end would have been sent); where the writer declines, the
// caller parses, so a decline is only checked where the value is settled
// here.
// A reader's empty view may carry no bytes at all (a null pointer): every
// entry refuses it as the general parser refuses empty text, without
// handing the pointer on (the sanitizer build sees that).
TEST(JsonFast, AnEmptyViewWithoutBytesIsRefusedAsEmptyText) {
    const std::string_view none;
    ASSERT_EQ(none.data(), nullptr);
    const auto general = parse_json(none);
    ASSERT_FALSE(general);
    const auto fast = parse_json_fast(none);
    ASSERT_FALSE(fast);
    EXPECT_EQ(fast.error().message, general.error().message);
    const std::string_view keep[] = {"a"};
    const auto kept = parse_json_kept(none, keep, JsonParseOptions{});
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().message, general.error().message);
    std::string scratch;
    EXPECT_FALSE(dump_json_fast(none, scratch, false));
    EXPECT_FALSE(dump_json_fast(none, scratch, true));
}

TEST(JsonFast, WrittenTextIsTheParsedValuesDump) {
    std::string sixteen = "{", seventeen;
    for (int i = 0; i < 16; ++i) sixteen += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    seventeen = sixteen + "\"k16\":16}";
    sixteen.back() = '}';
    // Whole: the text is already its value's dump and comes back as itself.
    enum Taken { Declined, Written, Whole };
    struct Case {
        std::string text;
        Taken outcome;
    };
    const std::vector<Case> cases = {
        // Already as dumped: taken whole.
        {R"({"z":1,"a":[1,"two",{"b":null}],"m":{"k":false},"e":{},"l":[]})", Whole},
        {"[18446744073709551615,-9223372036854775808,0,-7,\"\x7f\xc3\xa9\"]", Whole},
        {R"("just text")", Whole},
        {"17", Whole},
        {"-17", Whole},
        {"false", Whole},
        {"true", Whole},
        {"null", Whole},
        {R"({"at":"2025-06-01","n":0,"m":-1})", Whole},
        {R"({"a":"a","b":{"a":1,"b":[{"a":2}]},"c":{"a":{}}})", Whole},  // a key again, in another object
        {R"([{"a":1},{"a":2},[],{}])", Whole},
        {R"({"a":{"x":1},"b":2,"x":3})", Whole},  // an inner object's key, in its parent after it closes
        {"{\"s\":\"a b\\tc\"}", Written},             // an escape
        {"{\"s\":\"two words, one line\"}", Whole},  // white space only within strings
        {"{\"s\":\"a\" }", Written},
        {"[1 ]", Written},
        {"[1,{\"a\":[true,false, null]}]", Written},
        {"[1,2.0]", Written},
        {"[12345678901234567890]", Whole},  // past int64, within uint64
        {sixteen, Whole},
        {test::nested_arrays(kJsonDepthLimit), Whole},
        {test::nested_objects(kJsonDepthLimit), Whole},
        // Written afresh: white space, escapes, doubles.
        {" \t\r\n{ \"a\" : [ 1 , 2 ] }\n ", Written},
        {"[0, 1.0, 1E2, -5, 9223372036854775807, 9223372036854775808, -9223372036854775808, 18446744073709551615]",
         Written},
        {"[0.1, 1e-7, 123456789.125, 1.7976931348623157e308, 5e-324, -0.0, 2.5E+3, 100e-2]", Written},
        {R"(["\u00e9\ud83d\ude00\n\"\\\/\b\f\r\t"])", Written},
        {R"(["\u0000\u0001\u001f\u001F\u0020\u007f\u0080"])", Written},
        {"[\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \x7f\"]", Whole},
        {R"({"\"k\n":"v","\u0041":1,"A\u0000":2})", Written},
        // Settled by the parse: a repeated key, many keys, "-0", the edges.
        {R"({"a":1,"b":2,"a":3})", Declined},
        {R"({"o":{"x":1,"x":[2]}})", Declined},
        {R"({"A":1,"\u0041":2})", Declined},
        {seventeen, Declined},
        {"[-0, 1]", Declined},
        {"[-0,1]", Declined},
        {R"({"a":0,"b":-0})", Declined},
        {R"({"n":0,"s":"a -0"})", Declined},
        {"[18446744073709551616]", Declined},
        {"[-9223372036854775809]", Declined},
        {"[1e400]", Declined},
        {test::nested_arrays(kJsonDepthLimit + 1), Declined},
        {test::nested_objects(kJsonDepthLimit + 1), Declined},
        {"[1]\0garbage"s, Declined},
        {"\"\xff\"", Declined},
        {R"(["\ud800"])", Declined},
        {"\"a\nz\"", Declined},
        {"", Declined},
        {"[1,]", Declined},
        {"[1] 2", Declined},
    };
    for (const auto& c : cases) {
        const std::string shown = testing::PrintToString(c.text.substr(0, 60));
        std::string scratch;
        const auto text = dump_json_fast(c.text, scratch);
        EXPECT_EQ(text.has_value(), c.outcome != Declined) << shown;
        if (!text) continue;
        EXPECT_EQ(text->data() == c.text.data(), c.outcome == Whole) << shown;
        // The padded form reads the text where it lies, to the same result.
        std::string padded = c.text;
        padded.reserve(padded.size() + kJsonPadding);
        std::string padded_scratch;
        EXPECT_EQ(dump_json_fast(padded, padded_scratch, true), text) << shown;
        auto parsed = parse_json_fast(c.text);
        ASSERT_TRUE(parsed) << shown;
        EXPECT_EQ(*text, parsed->dump(-1, ' ', false, Json::error_handler_t::replace)) << shown;
    }
}

}  // namespace
}  // namespace corvex
