/*
 * Runs a table of byte strings through the validity check and the lossy conversion, which must
 * leave valid text unchanged.
 */
#include "utf8.hpp"

#include <gtest/gtest.h>

namespace corvex {
namespace {

TEST(Utf8, ValidityAndLossyReplacement) {
    struct Case {
        std::string in;
        bool valid;
        std::string lossy;
    };
    // U+FFFD, the replacement character, in UTF-8.
    const std::string r = "\xEF\xBF\xBD";
    // Impossible bytes are replaced one by one, so a surrogate gives three marks, but a sequence
    // that is merely cut short gives one.
    const Case cases[] = {
        {"", true, ""},
        {"plain", true, "plain"},
        {"\xC3\xA9t\xC3\xA9", true, "\xC3\xA9t\xC3\xA9"},
        {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
        {"a\xFF" "b", false, "a" + r + "b"},
        {"\xC0\xAF", false, r + r},                  // overlong lead bytes are never valid
        {"\xED\xA0\x80", false, r + r + r},          // a surrogate code point
        {"\xE2\x82", false, r},                      // truncated: one replacement
        {"\xE2\x82x", false, r + "x"},
        {"\xF4\x90\x80\x80", false, r + r + r + r},  // above U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::valid(c.in), c.valid) << c.in;
        EXPECT_EQ(utf8::lossy(c.in), c.lossy) << c.in;
    }
}

}  // namespace
}  // namespace corvex
