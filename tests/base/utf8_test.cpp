#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace corvex {
namespace {

TEST(Utf8, ValidityFollowsTheStandard) {
    EXPECT_TRUE(utf8::valid(""));
    EXPECT_TRUE(utf8::valid("aé€😀"));
    for (const std::string& bad : {std::string("\xc0\xaf"), std::string("\xed\xa0\x80"), std::string("\xf4\x90\x80\x80"),
                                  std::string("\xe2\x82"), std::string("\x80"), std::string("\xff")}) {
        EXPECT_FALSE(utf8::valid(bad)) << testing::PrintToString(bad);
        // Behind a long run of ASCII as well.
        EXPECT_FALSE(utf8::valid("0123456789abcdef" + bad + "tail")) << testing::PrintToString(bad);
    }
    EXPECT_TRUE(utf8::valid("0123456789abcdef\u00e9 and more ASCII"));
}

TEST(Utf8, CountingTrimmingAndBoundaries) {
    EXPECT_EQ(utf8::count("aé€😀"), 4u);
    EXPECT_EQ(utf8::trim("\u3000 \t x y \u2028\n"), "x y");
    EXPECT_EQ(utf8::trim(" \u00a0 "), "");
    EXPECT_EQ(utf8::trim("x \u00e9\u3000"), "x \u00e9");
    // An ill-formed end is no white space, even when a space follows its bytes.
    EXPECT_EQ(utf8::trim("ab\xe2\x80 "), "ab\xe2\x80");
    EXPECT_EQ(utf8::trim("ab\x80\x80\x80\x80 "), "ab\x80\x80\x80\x80");
    const std::string s = "aé";
    EXPECT_TRUE(utf8::is_boundary(s, 1));
    EXPECT_FALSE(utf8::is_boundary(s, 2));
    EXPECT_TRUE(utf8::is_boundary(s, 3));
    EXPECT_EQ(utf8::lossy("a\xffz"), "a\uFFFDz");
    EXPECT_EQ(utf8::lower("ÄÖÜ ABC Σ"), "äöü abc σ");
}

}  // namespace
}  // namespace corvex
