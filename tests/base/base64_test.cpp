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

TEST(Base64, UrlSafeUnpaddedIsStrict) {
    EXPECT_EQ(base64::encode_url(""), "");
    EXPECT_EQ(base64::encode_url("f"), "Zg");
    EXPECT_EQ(base64::encode_url("fo"), "Zm8");
    EXPECT_EQ(base64::encode_url("foo"), "Zm9v");
    EXPECT_EQ(base64::encode_url("\xfb\xff"), "-_8");
    struct Case {
        std::string in;
        std::string out;  // bytes, or the error text
        bool ok;
    };
    for (const Case& c : {Case{"", "", true}, Case{"Zg", "f", true}, Case{"Zm8", "fo", true},
                          Case{"-_8", "\xfb\xff", true}, Case{"Zg==", "Invalid symbol 61, offset 2.", false},
                          Case{"+/8", "Invalid symbol 43, offset 0.", false},
                          Case{"-/8", "Invalid symbol 47, offset 1.", false}, Case{"Z", "Invalid input length.", false},
                          Case{"Zm9vZ", "Invalid input length.", false},
                          Case{"Zh", "Invalid last symbol 104, offset 1.", false},
                          Case{"Zm9", "Invalid last symbol 57, offset 2.", false},
                          Case{" Zg", "Invalid symbol 32, offset 0.", false},
                          Case{"Zg\n", "Invalid symbol 10, offset 2.", false}}) {
        auto r = base64::decode_url(c.in);
        ASSERT_EQ(r.has_value(), c.ok) << c.in;
        EXPECT_EQ(c.ok ? *r : r.error().message, c.out) << c.in;
    }
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    for (size_t n = 0; n <= all.size(); n += 31) {
        const std::string bytes = all.substr(0, n);
        const std::string text = base64::encode_url(bytes);
        EXPECT_EQ(text.find_first_of("=+/"), std::string::npos);
        auto back = base64::decode_url(text);
        ASSERT_TRUE(back) << n;
        EXPECT_EQ(*back, bytes);
    }
}

}  // namespace
}  // namespace corvex
