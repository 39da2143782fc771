// The readers of the companion's answers, as tables of the cases that
// decide them.
#include "companion/cloud_doc.hpp"

#include <tuple>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "companion/cloud_run.hpp"
#include "cloud/vault_cloud.hpp"

namespace corvex::cloud {
namespace {

// Both counts must be present and plain numbers, in either order; a leading plus is allowed, a
// minus is not. A label up to the colon is dropped only if it is one word. In the rejected list
// the last word is the number and the rest the reason, so "too short 3" gives 3 under "too short",
// and "junk" and "odd x" are skipped.
TEST(CloudDoc, CaptureLine) {
    const std::pair<const char*, const char*> rows[] = {
        {"12 considered, +3 captured", R"({"considered":12,"captured":3,"rejected":{}})"},
        {"gate: 5 considered, 1 captured, rejected: too short 3, dup 1, junk, odd x",
         R"({"considered":5,"captured":1,"rejected":{"too short":3,"dup":1}})"},
        {"capture gate: 5 considered, 1 captured", "null"},  // the label holds a space: not dropped
        {"5 considered", "null"},
        {"x considered, 1 captured", "null"},
        {"-1 considered, 1 captured", "null"},
        {"1 captured, 2 considered, rejected: ", R"({"considered":2,"captured":1,"rejected":{}})"},
    };
    for (const auto& [line, want] : rows) EXPECT_EQ(capture(line).dump(), Json::parse(want).dump()) << line;
}

// The object may be the whole text or stand alone on a line, with spaces or a carriage return
// around it. Of several such lines the last wins. Words after the object on the same line spoil
// it, and an array is not accepted.
TEST(CloudDoc, JsonDocTakesTheObjectOutOfOutput) {
    const std::pair<std::string, std::optional<std::string_view>> cases[] = {
        {"note: starting\n{\"a\":1}\n", R"({"a":1})"},
        {"  {\"a\":{\"b\":2}}  ", R"({"a":{"b":2}})"},
        {"[1,2]", std::nullopt},
        {"{\n  \"a\": 1,\n  \"b\": 2\n}\ndone\n", std::nullopt},  // only the lone "{" line is tried
        {"log {brace} here\n{\"ok\":true}\r\n", R"({"ok":true})"},
        {"{\"first\":1}\n{\"second\":2}", R"({"second":2})"},
        {"{\"a\":1} trailing", std::nullopt},
        {"", std::nullopt},
        {"no json", std::nullopt},
        {"{\"deep\":" + std::string(300, '[') , std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        auto got = json_doc(text);
        if (!want) {
            EXPECT_FALSE(got) << text;
        } else {
            // Stops the test here, since the next line reads the value.
            ASSERT_TRUE(got) << text;
            EXPECT_EQ(*got, Json::parse(*want)) << text;
        }
    }
}

// An answer is a refusal if its kind is exactly "error" or it has an "error" key, even a null one;
// "ok": false alone is not enough. A code that is missing or not text becomes "internal", and such
// a message becomes the fixed sentence. The message is cleaned, which joins "Sign" and "in", but
// the code is kept as it is, even a single space.
TEST(CloudDoc, LocalErrorReadsARefusal) {
    const struct {
        const char* answer;
        std::optional<Refusal> want;
    } cases[] = {
        {R"({"kind":"error"})", Refusal{"internal", "Corvex could not answer."}},
        {R"({"error":"plain words"})", Refusal{"internal", "plain words"}},
        {R"({"kind":"x","error":{"code":"not_connected","message":"  Sign\nin  "}})", Refusal{"not_connected", "Signin"}},
        {R"({"error":null})", Refusal{"internal", "Corvex could not answer."}},
        {R"({"error":{"code":" ","message":5}})", Refusal{" ", "Corvex could not answer."}},
        {R"({"kind":"cloud.status","ok":false})", std::nullopt},
        {R"({"kind":"Error"})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(local_error(Json::parse(c.answer)), c.want) << c.answer;
    EXPECT_EQ(local_error(Json::parse(R"({"error":"x"})" ))->message.size(), 1u);
    // Long messages are cut to 240 characters.
    EXPECT_EQ(local_error(Json{{"error", std::string(300, 'm')}})->message.size(), 240u);
}

TEST(CloudDoc, CleanAndIdent) {
    EXPECT_EQ(clean("a\tb", 10), "ab");
    // The bytes c2 85 are one control character in UTF-8, so both must go together; dropping by
    // single bytes would leave broken text.
    EXPECT_EQ(clean("  \x01x\x7f\xc2\x85y  ", 10), "xy");
    // The marks that turn text go as control characters do: a task title
    // cannot reverse the line it is shown on.
    EXPECT_EQ(clean("a\u202Eb\u2067c\u200Fd\u2028e", 10), "abcde");
    std::string long_text;
    // Each é takes two bytes. Keeping 240 of them, 480 bytes, shows that the limit counts
    // characters and does not split one.
    for (int i = 0; i < 300; ++i) long_text += "é";
    std::string want;
    for (int i = 0; i < 240; ++i) want += "é";
    EXPECT_EQ(clean(long_text, 240), want);
    // Plain printable text is kept as it is only when nothing is to be trimmed,
    // dropped or cut.
    const std::tuple<std::string_view, std::size_t, std::string_view> plain[] = {
        {"Agent one", 9, "Agent one"}, {"Agent one", 8, "Agent on"}, {" Agent", 10, "Agent"}, {"Agent ", 10, "Agent"},
        {"A\x7f", 10, "A"},           {"~!", 10, "~!"},             {"", 10, ""},           {"x", 0, ""},
    };
    for (const auto& [text, limit, kept] : plain) EXPECT_EQ(clean(text, limit), kept) << text << " / " << limit;

    const Json id_130 = std::string(130, 'k');
    const Json spaces = "   ";
    const Json number = 5;
    const Json null = nullptr;
    const Json inner = " a\nb ";
    // The pointer lets a missing field be passed as null, which gives nothing, just like a JSON
    // null, a number or text that is blank once cleaned. Longer ids are cut to 120 characters
    // rather than refused.
    EXPECT_EQ(ident(&id_130), std::string(120, 'k'));
    EXPECT_EQ(ident(&spaces), std::nullopt);
    EXPECT_EQ(ident(&number), std::nullopt);
    EXPECT_EQ(ident(&null), std::nullopt);
    EXPECT_EQ(ident(nullptr), std::nullopt);
    EXPECT_EQ(ident(&inner), "ab");
}

// The phrases are found anywhere in the text and without regard to case. A time-out must not
// match, or a slow companion would be reported as missing.
TEST(CloudDoc, IsNotInstalledKnowsSevenPhrases) {
    const std::pair<std::string_view, bool> cases[] = {
        {"cor-vex was not found on this computer", true},
        {"'cor-vex' is not recognized as an internal command", true},
        {"/bin/bash: line 1: cor-vex: command not found", true},
        {"No such file or directory (os error 2)", true},
        {"exec: no such file or directory", true},
        {"The system cannot find the file specified", true},
        {"PROGRAM NOT FOUND", true},
        {"sh: 1: cor-vex: not found", false},  // dash's wording is not one of them
        {"cor-vex did not answer in time", false},
        {"", false},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(instance::is_not_installed(text), want) << text;
}

TEST(CloudDoc, OriginOfACloudAddress) {
    const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
        {"  HTTPS://User:Pw@Cloud.Example.COM:8443/path?q=1#f  ", "https://cloud.example.com:8443"},
        {"https://a@b@host.example/x", "https://host.example"},
        {"https://host.example?x", "https://host.example"},
        {"https://host.example#frag", "https://host.example"},
        {"://host.example", std::nullopt},
        {"https:///path", std::nullopt},
        {"https://user@/path", std::nullopt},
        {"host.example", std::nullopt},
        {"wss://ÉX.example", "wss://Éx.example"},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(vault_cloud::origin(url), want) << url;
}

}  // namespace
}  // namespace corvex::cloud
