/*
 * Pins down how UTF-8 text becomes UTF-16 and what happens to malformed bytes on the way. wide
 * refuses text holding a zero character and ends its result with one, while utf16 and lossy put
 * U+FFFD where bytes do not decode and valid just answers yes or no.
 */
#include "base/utf8.hpp"
#include "base/win_util.hpp"

#include <gtest/gtest.h>

namespace corvex {
namespace {

using namespace std::string_literals;

TEST(Wide, EmptyTextIsOneZeroUnit) {
    auto w = win_util::wide("");
    ASSERT_TRUE(w);
    // The s suffix makes the zero a counted unit; as a plain literal this would compare as an
    // empty string.
    EXPECT_EQ(*w, u"\0"s);
}

TEST(Wide, EmbeddedNulGivesNone) {
    EXPECT_FALSE(win_util::wide("a\0b"s));
    EXPECT_FALSE(win_util::wide("\0"s));
}

TEST(Wide, EncodesBeyondTheBasicPlaneAsSurrogatePairs) {
    auto w = win_util::wide("é€😀");
    ASSERT_TRUE(w);
    // U+1F600 less 0x10000 is 0xF600; its top ten bits 0x3D give 0xD83D and its low ten 0x200 give
    // 0xDE00.
    EXPECT_EQ(*w, (std::u16string{0x00E9, 0x20AC, 0xD83D, 0xDE00, 0}));
}

TEST(Utf16, InvalidBytesBecomeReplacementCharacters) {
    // A lone continuation byte, a truncated three-byte sequence, an encoded surrogate.
    EXPECT_EQ(win_util::utf16("a\x80z"), (std::u16string{u'a', 0xFFFD, u'z'}));
    EXPECT_EQ(win_util::utf16("\xE2\x82"), (std::u16string{0xFFFD}));
    // ED may not be followed by A0, so no prefix forms and three bytes give three replacements.
    EXPECT_EQ(win_util::utf16("\xED\xA0\x80"), (std::u16string{0xFFFD, 0xFFFD, 0xFFFD}));
}

TEST(Utf16le, BytesAreLittleEndianWithoutBom) {
    EXPECT_EQ(win_util::utf16le_bytes("é€😀 x"),
              "\xE9\x00\xAC\x20\x3D\xD8\x00\xDE\x20\x00\x78\x00"s);
}

TEST(Utf8, Validity) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"é€😀", true},
        {"\xC0\xAF", false},          // overlong '/'
        {"\xE0\x80\xAF", false},      // overlong three-byte form
        {"\xED\xA0\x80", false},      // a surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xFF", false},
        {"abc\xE2\x82", false},       // cut short at the end
    };
    for (const auto& c : cases) EXPECT_EQ(utf8::valid(c.text), c.valid) << c.text;
}

TEST(Utf8, LossyKeepsValidTextAndReplacesTheRest) {
    EXPECT_EQ(utf8::lossy("é ok"), "é ok");
    // The literal is split because \xFF directly before b would be read as one longer hex escape.
    EXPECT_EQ(utf8::lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    // "\xE2\x82" is one maximal invalid prefix: a single replacement.
    EXPECT_EQ(utf8::lossy("\xE2\x82" "x"), "\xEF\xBF\xBD" "x");
}

}  // namespace
}  // namespace corvex
