#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace corvex {
namespace {

TEST(Base64, EncodesWithPadding) {
    EXPECT_EQ(base64::encode(""), "");
    EXPECT_EQ(base64::encode("f"), "Zg==");
    EXPECT_EQ(base64::encode("fo"), "Zm8=");
    EXPECT_EQ(base64::encode("foo"), "Zm9v");
    EXPECT_EQ(base64::encode("\xfb\xff"), "+/8=");
}

TEST(Base64, DecodesOnlyCanonicalText) {
    struct Case {
        std::string in;
        std::string out;  // bytes, or the error text
        bool ok;
    };
    for (const Case& c : {Case{"", "", true}, Case{"Zg==", "f", true}, Case{"Zm8=", "fo", true},
                          Case{"+/8=", "\xfb\xff", true}, Case{"Zg", "Invalid padding", false},
                          Case{"Zg=", "Invalid padding", false}, Case{"Zm9v=", "Invalid padding", false},
                          Case{"Zg===", "Invalid padding", false}, Case{"Z", "Invalid input length.", false},
                          Case{"Zh==", "Invalid last symbol 104, offset 1.", false},
                          Case{"Zm9=", "Invalid last symbol 57, offset 2.", false},
                          Case{"Zm 9v", "Invalid symbol 32, offset 2.", false},
                          Case{"Zg==Zg==", "Invalid symbol 90, offset 4.", false},
                          Case{"Zm-v", "Invalid symbol 45, offset 2.", false}}) {
        auto r = base64::decode(c.in);
        ASSERT_EQ(r.has_value(), c.ok) << c.in;
        EXPECT_EQ(c.ok ? *r : r.error().message, c.out) << c.in;
    }
}

TEST(Base64, RoundTripsEveryByte) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    for (size_t n = 0; n < all.size(); n += 37) {
        EXPECT_EQ(base64::decode(base64::encode(all.substr(n))).value(), all.substr(n));
    }
}

}  // namespace
}  // namespace corvex
