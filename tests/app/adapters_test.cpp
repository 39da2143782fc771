/*
 * Checks that the process environment reader tells an empty variable from an unset one, and that
 * write errors carry the system's text and number.
 */
#include "app/adapters.hpp"

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "support/fixtures.hpp"

namespace corvex::app {
namespace {

// The environment reader handed to the build tool's home lookup.
TEST(EnvReader, SetEmptyUnsetAndNotUtf8) {
    // Made once, before any value is set: each call has to read the environment afresh.
    auto env_var = platform::process_env();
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
        // The byte 0xff never occurs in UTF-8, so this value reads as unset.
        test::ScopedEnv v("CARGO_HOME", "/opt/\xff");
        EXPECT_EQ(env_var("CARGO_HOME"), std::nullopt);
    }
}

TEST(WriteErrorText, PrefixesTheSystemText) {
    EXPECT_EQ(write_error_text(std::error_code(EACCES, std::system_category())),
              "write: Permission denied (os error 13)");
    // This code is in the generic category, the one above in the system category; both give the
    // same form.
    EXPECT_EQ(write_error_text(std::make_error_code(std::errc::no_space_on_device)),
              "write: No space left on device (os error 28)");
}

}  // namespace
}  // namespace corvex::app
