/*
 * Feeds fixed inputs to three small helpers and compares the results: reading an environment
 * variable, wording a failed write and checking UTF-8.
 */
#include "lib/adapters.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"

namespace corvex::lib {
namespace {

TEST(EnvVar, SetEmptyUnsetAndNotUtf8) {
    {
        test::ScopedEnv v("CARGO_HOME", "");
        EXPECT_EQ(env_var("CARGO_HOME"), std::optional<std::string>(""));
    }
    {
        test::ScopedEnv v("CARGO_HOME", "/opt/cargo");
        EXPECT_EQ(env_var("CARGO_HOME"), std::optional<std::string>("/opt/cargo"));
    }
    {
        test::ScopedEnv v("CARGO_HOME", std::nullopt);
        EXPECT_EQ(env_var("CARGO_HOME"), std::nullopt);
    }
    {
        // The byte 0xff never occurs in UTF-8, so this set variable reads like an unset one, while
        // the empty value above stays distinct from both.
        test::ScopedEnv v("CARGO_HOME", "/opt/\xff");
        EXPECT_EQ(env_var("CARGO_HOME"), std::nullopt);
    }
}

TEST(WriteErrorText, PrefixesTheSystemText) {
    EXPECT_EQ(write_error_text(std::error_code(EACCES, std::system_category())),
              "write: Permission denied (os error 13)");
    EXPECT_EQ(write_error_text(std::make_error_code(std::errc::no_space_on_device)),
              "write: No space left on device (os error 28)");
}

TEST(Utf8, ValidAndInvalidSequences) {
    for (const char* ok : {"", "plain", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x94\x91", "\xf4\x8f\xbf\xbf"}) {
        EXPECT_TRUE(valid_utf8(ok)) << ok;
    }
    // In order: an impossible byte, two overlong forms of a slash, the surrogate U+D800, U+110000
    // just past the last code point, and two sequences cut short.
    for (const char* bad : {"\xff", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc3",
                            "\xe2\x82"}) {
        EXPECT_FALSE(valid_utf8(bad));
    }
}

}  // namespace
}  // namespace corvex::lib
