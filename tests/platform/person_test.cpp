/*
 * Checks that a login name is trimmed of ASCII and Unicode white space and then accepted or
 * refused as a whole, and that the lookup passes over a variable whose value fails that rule.
 */
#include "platform/person.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"

namespace corvex::person {
namespace {

TEST(Person, UsableLoginRule) {
    struct Case {
        const char* raw;
        std::optional<std::string> want;
    };
    // In the \x01 row the literal is split, because the hex escape would otherwise take in the
    // letters d and a.
    const Case cases[] = {
        {"ada", "ada"},
        {"  ada \t", "ada"},
        {"\u3000ada\u00a0", "ada"},  // Unicode white space around the name
        {"Zoë", "Zoë"},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"-ada", std::nullopt},
        {"a da", std::nullopt},
        {"a\tda", std::nullopt},
        {"a\u2003da", std::nullopt},
        {"a:da", std::nullopt},
        {"a\x01" "da", std::nullopt},
        {"a\u0085da", std::nullopt},
        {"\xff\xfe", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(usable_login(c.raw), c.want) << c.raw;
}

TEST(Person, UsernameFirstThenUserThenNothing) {
    {
        test::ScopedEnv a("USERNAME", " grace "), b("USER", "ada");
        EXPECT_EQ(lookup().login, "grace");
    }
    {
        // The colon makes USERNAME unusable, so being set is not enough to stop the search.
        test::ScopedEnv a("USERNAME", "bad:name"), b("USER", "ada");
        EXPECT_EQ(lookup().login, "ada");
    }
    {
        test::ScopedEnv a("USERNAME", std::nullopt), b("USER", "-x");
        auto p = lookup();
        EXPECT_EQ(p.login, "");
        EXPECT_FALSE(p.full_name);
    }
}

}  // namespace
}  // namespace corvex::person
