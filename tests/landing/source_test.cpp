// Where the Landing status comes from, the saved team address, the two
// address checks and curl's small text helpers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "landing/curl.hpp"
#include "landing/source.hpp"
#include "support/fixtures.hpp"

namespace corvex::landing {
namespace {

namespace fs = std::filesystem;

using test::read_file;
using test::write_file;

TEST(LandingAddressChecks, TeamAddresses) {
    struct Case {
        std::string url;
        bool ok;
    } cases[] = {
        {"https://corvex.example/team", true},
        {"https://u:p@corvex.example:8443/x", true},
        {"https://?x", true},
        {"https://", false},
        {"https:///x", false},
        {"https://a b", false},
        {"https://a\tb", false},
        {"HTTPS://corvex.example", false},
        {"https://x/" + std::string(2048, 'a'), false},
        {"http://localhost:8080/status", true},
        {"http://LOCALHOST/x", true},
        {"http://localhost:", true},
        {"http://127.0.0.1:9/x", true},
        {"http://[::1]:9/x", true},
        {"http://[::1]", true},
        {"http://127.0.0.2/x", false},
        {"http://localhost.example/x", false},
        {"http://::1/x", false},
        {"http://u@localhost/x", false},
        {"http://[::1/x", false},
        {"http://[::1]x/", false},
        {"http://localhost:8a/", false},
        {"http:///x", false},
        {"ftp://localhost/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_url(c.url), c.ok) << c.url;
}

// This check is stricter than the one for team addresses: no user name, no empty host before a
// query, and no Unicode blanks or control characters. The prefix is 10 characters, so 2038 more
// make the longest accepted address of 2048, and one more is refused.
TEST(LandingAddressChecks, WebPages) {
    struct Case {
        std::string url;
        bool ok;
    } cases[] = {
        {"https://github.com/o/r/pull/1", true},
        {"https://github.com", true},
        {"https://x/" + std::string(2038, 'a'), true},
        {"https://x/" + std::string(2039, 'a'), false},
        {"https://x/a b", false},
        {"https://x/a\tb", false},
        {"https://u@x/", false},
        {"https:///x", false},
        {"https://?q", false},
        {"http://x/", false},
        {"https://x/\xC2\x85", false},
        {"https://x/\xE2\x80\x83", false},
    };
    for (const auto& c : cases) EXPECT_EQ(https_page(c.url), c.ok) << c.url;
}

// The prefix is 15 characters long, so 113 more reach the limit of 128 and 114 exceed it. At least
// one character must follow the prefix, and lower case is refused.
TEST(LandingAddressChecks, SignInNames) {
    EXPECT_TRUE(sign_in_name("CORVEX_LANDING_TOKEN"));
    EXPECT_TRUE(sign_in_name("CORVEX_LANDING_" + std::string(113, 'A')));
    EXPECT_FALSE(sign_in_name("CORVEX_LANDING_" + std::string(114, 'A')));
    EXPECT_FALSE(sign_in_name("CORVEX_LANDING_"));
    EXPECT_FALSE(sign_in_name("CORVEX_LANDING_token"));
    EXPECT_FALSE(sign_in_name("PATH"));
}

// curl reads its configuration line by line, so a raw line break would end the value. Line breaks,
// tabs, quotes and backslashes are written as escapes, and an empty value keeps its pair of
// quotes.
TEST(LandingCurlText, QuotingKeepsOneValue) {
    EXPECT_EQ(q("a\"b\\c\nd\re\tf"), R"("a\"b\\c\nd\re\tf")");
    EXPECT_EQ(q(""), "\"\"");
}

// The status code is the text after the last line break, so a body may hold line breaks of its
// own. Blanks and a plus sign around the code are accepted. Anything that is no number, or does
// not fit 16 bits, such as 65536, gives 0. Without a line break the whole text is taken as the
// code and the body is empty.
TEST(LandingCurlText, SplitStatus) {
    struct Case {
        std::string out;
        std::string body;
        std::uint16_t code;
    } cases[] = {
        {"{}\n200", "{}", 200},
        {"a\nb\n401", "a\nb", 401},
        {"body\n+200", "body", 200},
        {"body\n 204 \r", "body", 204},
        {"200", "", 200},
        {"no code", "", 0},
        {"x\n000", "x", 0},
        {"x\n65536", "x", 0},
        {"x\n65535", "x", 65535},
        {"x\n2x0", "x", 0},
        {"x\n", "x", 0},
        {"", "", 0},
    };
    for (const auto& c : cases) {
        auto s = split_status(c.out);
        EXPECT_EQ(s.body, c.body) << c.out;
        EXPECT_EQ(s.code, c.code) << c.out;
    }
}

// Gives the tests the two files that decide the source: the saved team address and the host
// configuration.
class LandingSourceTest : public test::TempHomeTest {
protected:
    fs::path saved() const { return app_data() / "landing.json"; }
    fs::path host_config() const { return app_data() / "queue" / "etc" / "corvex-host.toml"; }
};

// The status file alone does not count. It is the configuration that makes a local source, and
// here there is none.
TEST_F(LandingSourceTest, NoConfigurationAndNoAddressIsNoSource) {
    write_file(app_data() / "queue" / "state" / "status.json", "{\"v\":1}");
    EXPECT_EQ(source_answer(resolve()).dump(), R"({"source":null})");
}

TEST_F(LandingSourceTest, SaveWritesTheFileAndRaisesTheWake) {
    (void)WAKE.take();
    // Both values are trimmed before they are checked and saved, as the answer and the file below
    // show.
    auto answer = set_source("  https://corvex.example/t  ", " CORVEX_LANDING_TOKEN ");
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->dump(), R"({"source":"team","url":"https://corvex.example/t","token_env":"CORVEX_LANDING_TOKEN"})");
    EXPECT_EQ(read_file(saved()), "{\n  \"url\": \"https://corvex.example/t\",\n  \"token_env\": \"CORVEX_LANDING_TOKEN\"\n}");
    // The save raised the flag and take() lowers it again; a wait in the poll thread ends on the
    // same flag.
    EXPECT_TRUE(WAKE.take());
    // No fixed temporary is left beside it.
    for (const auto& e : fs::directory_iterator(app_data())) EXPECT_EQ(e.path().filename(), "landing.json");

    ASSERT_TRUE(set_source("http://localhost:9/x", std::nullopt));
    // The second save replaces the whole file, so the earlier token_env is gone and not merged in.
    EXPECT_EQ(read_file(saved()), "{\n  \"url\": \"http://localhost:9/x\"\n}");
}

// A refused call must leave no trace: no file and no wake. In the first row both values are wrong
// and the sentence is about the address, so the address is checked first.
TEST_F(LandingSourceTest, RefusalsWriteNothing) {
    const std::string bad_url =
        "The team address must start with https:// (http:// only for this computer: localhost, 127.0.0.1 or [::1]).";
    const std::string bad_name =
        "The sign-in variable must start with CORVEX_LANDING_ and hold only A-Z, 0-9 and _ (for example "
        "CORVEX_LANDING_TOKEN).";
    struct Case {
        std::optional<std::string> url, env;
        std::string sentence;
    } cases[] = {
        {"http://example.com/x", "lower", bad_url},
        {"https://corvex.example", "corvex_landing_x", bad_name},
        {"https://corvex.example", "CORVEX_LANDING_", bad_name},
        {"https://corvex.example", "CORVEX_LANDING_" + std::string(114, 'A'), bad_name},
    };
    for (const auto& c : cases) {
        (void)WAKE.take();
        auto r = set_source(c.url, c.env);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.sentence);
        EXPECT_FALSE(fs::exists(saved()));
        // The flag was lowered at the start of this round, so a raised one could only come from
        // the refused call.
        EXPECT_FALSE(WAKE.raised());
    }
}

TEST_F(LandingSourceTest, BlankAddressClearsAndFallsBackToTheLocalHost) {
    ASSERT_TRUE(set_source("https://corvex.example", std::nullopt));
    write_file(host_config(), "state_dir = \"~/hs\"\n");
    // A blank address means clear, and the variable name is then not checked, although this one
    // would be refused beside a real address.
    auto r = set_source("   ", "not looked at");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->dump(), R"({"source":"local"})");
    EXPECT_FALSE(fs::exists(saved()));
    auto s = resolve();
    ASSERT_TRUE(s && std::holds_alternative<LocalSource>(*s));
    // The state folder comes from state_dir in the host configuration, with ~ replaced by the
    // test's home.
    EXPECT_EQ(std::get<LocalSource>(*s).status_file, home() / "hs" / "status.json");
    // Clearing what is not there is no failure.
    EXPECT_TRUE(set_source(std::nullopt, std::nullopt));
}

// The saved file is checked again whenever it is read, since it may have been edited by hand. A
// bad address, a value of the wrong type or broken JSON drops the team source, while a token_env
// that is text but not an allowed name only loses the sign-in. Nothing is trimmed here, so a
// leading blank makes the address invalid.
TEST_F(LandingSourceTest, SavedFilesThatNoLongerHoldATeamAddress) {
    // With a local host set up, a refused file shows as \"local\", which is easy to tell from a
    // team answer.
    write_file(host_config(), "");
    struct Case {
        std::string file;
        std::string answer;
    } cases[] = {
        {R"({"url":"http://other.example/x"})", R"({"source":"local"})"},
        {R"({"url":"https://t.example","token_env":"PATH"})", R"({"source":"team","url":"https://t.example","token_env":null})"},
        {R"({"url":" https://t.example"})", R"({"source":"local"})"},
        {R"({"url":"https://t.example","token_env":null,"extra":1})", R"({"source":"team","url":"https://t.example","token_env":null})"},
        {R"({"url":"https://t.example","token_env":3})", R"({"source":"local"})"},
        {R"({"url":"https://t.example"} x)", R"({"source":"local"})"},
        {R"({"url":null})", R"({"source":"local"})"},
    };
    for (const auto& c : cases) {
        write_file(saved(), c.file);
        EXPECT_EQ(source_answer(resolve()).dump(), c.answer) << c.file;
    }
}

}  // namespace
}  // namespace corvex::landing
