#include "plugins/places.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"

namespace corvex::plugins {
namespace {

TEST(HomeShort, StandsAsAPathOfItsOwn) {
    struct Case {
        const char* text;
        const char* home;
        const char* out;
    };
    const Case cases[] = {
        {"/home/ann/src/x", "/home/ann", "~/src/x"},
        {"/home/ann/src/x", "/home/ann/", "~/src/x"},
        {"cd /home/ann", "/home/ann", "cd ~"},
        {"'/home/ann'", "/home/ann", "'~'"},
        {"/home/anna/x", "/home/ann", "/home/anna/x"},
        {"x/home/ann/y", "/home/ann", "x/home/ann/y"},
        {"a./home/ann/y", "/home/ann", "a./home/ann/y"},
        {"(/home/ann:/home/ann/x)", "/home/ann", "(~:~/x)"},
        {"(/home/ann)", "/home/ann", "(/home/ann)"},
        {"/home/ann/home/ann", "/home/ann", "~/home/ann"},
        {"é/home/ann/x", "/home/ann", "é/home/ann/x"},
        {"/home/ann", "///", "/home/ann"},
        {"nothing here", "/home/ann", "nothing here"},
    };
    for (const auto& c : cases) EXPECT_EQ(home_short(c.text, c.home), c.out) << c.text << " | " << c.home;
}

TEST(HomeShort, TildeInUsesThisProcessHome) {
    test::ScopedEnv home("HOME", "/home/zed");
    EXPECT_EQ(tilde_in("open /home/zed/notes.md"), "open ~/notes.md");
    test::ScopedEnv relative("HOME", "relative");
    EXPECT_EQ(tilde_in("open /home/zed/notes.md"), "open /home/zed/notes.md");
}

}  // namespace
}  // namespace corvex::plugins
