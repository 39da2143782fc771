/*
 * Checks the text helpers in `utf8` and `text` with tables of inputs and expected outputs. Many
 * inputs hold ill-formed bytes: `valid` refuses them, `trim` leaves them in place, and the
 * functions that build new text put U+FFFD in their stead. Lengths and limits count characters,
 * not bytes.
 */
#include "base/utf8.hpp"

#include "base/text.hpp"

#include <gtest/gtest.h>

namespace corvex {
namespace {

TEST(Utf8, ValidityFollowsTheStandard) {
    EXPECT_TRUE(utf8::valid(""));
    EXPECT_TRUE(utf8::valid("aé€😀"));
    // In order: an overlong form, a surrogate, a value above U+10FFFF, a sequence cut short, a
    // continuation byte on its own and a byte that UTF-8 never uses.
    for (const std::string& bad : {std::string("\xc0\xaf"), std::string("\xed\xa0\x80"), std::string("\xf4\x90\x80\x80"),
                                  std::string("\xe2\x82"), std::string("\x80"), std::string("\xff")}) {
        EXPECT_FALSE(utf8::valid(bad)) << testing::PrintToString(bad);
        // Behind a long run of ASCII as well.
        EXPECT_FALSE(utf8::valid("0123456789abcdef" + bad + "tail")) << testing::PrintToString(bad);
    }
    EXPECT_TRUE(utf8::valid("0123456789abcdef\u00e9 and more ASCII"));
}

TEST(Utf8, CountingTrimmingAndBoundaries) {
    // One character each of one, two, three and four bytes: ten bytes, but a count of 4.
    EXPECT_EQ(utf8::count("aé€😀"), 4u);
    EXPECT_EQ(utf8::trim("\u3000 \t x y \u2028\n"), "x y");
    EXPECT_EQ(utf8::trim(" \u00a0 "), "");
    EXPECT_EQ(utf8::trim("x \u00e9\u3000"), "x \u00e9");
    // An ill-formed end is no white space, even when a space follows its bytes.
    EXPECT_EQ(utf8::trim("ab\xe2\x80 "), "ab\xe2\x80");
    EXPECT_EQ(utf8::trim("ab\x80\x80\x80\x80 "), "ab\x80\x80\x80\x80");
    // Three bytes, with the é at 1 and 2: index 2 falls inside it, and index 3, the end of the
    // text, counts as a boundary.
    const std::string s = "aé";
    EXPECT_TRUE(utf8::is_boundary(s, 1));
    EXPECT_FALSE(utf8::is_boundary(s, 2));
    EXPECT_TRUE(utf8::is_boundary(s, 3));
    EXPECT_EQ(utf8::lossy("a\xffz"), "a\uFFFDz");
    EXPECT_EQ(utf8::lower("ÄÖÜ ABC Σ"), "äöü abc σ");
}

TEST(Utf8, FullLowerCasingMapsTheDottedCapitalIToTwoCharacters) {
    // The result can be longer than the input: U+0130 takes two bytes, its lower form of i and a
    // combining dot takes three.
    const std::pair<std::string, std::string> cases[] = {
        {"L\u0130MIT", "li\u0307mit"},
        {"\u0130\u0130", "i\u0307i\u0307"},
        {"ÄÖÜ ABC \u1E9E \u212A", "äöü abc \u00DF k"},  // simple mappings as `lower` gives them
        {"a\xff\xc4\xb0", "a\uFFFDi\u0307"},
        {"", ""},
    };
    for (const auto& [text, lowered] : cases) EXPECT_EQ(utf8::lower_full(text), lowered) << text;
}

TEST(Utf8, TextForATerminalKeepsOnlyLineFeedsAndTabsOfTheControls) {
    // Only the control characters themselves go. The rest of an escape sequence stays as plain
    // text, so "[31m" remains visible but no longer acts on the terminal.
    const std::pair<std::string, std::string> cases[] = {
        {"plain é\ttab\nline", "plain é\ttab\nline"},
        {"\x1b[31mred\x1b[0m", "[31mred[0m"},
        {"\x1b]0;title\x07rest", "]0;titlerest"},
        {"cr\r\nbs\b del\x7f nul" + std::string(1, '\0'), "cr\nbs del nul"},
        {"c1 \u009b2J \u0085 kept \u00a0", "c1 2J  kept \u00a0"},
        {"bad \xff byte", "bad \uFFFD byte"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(utf8::for_terminal(in), out) << testing::PrintToString(in);
}

TEST(Utf8, QuotedValuesAreCutAtTheirCharacterLimit) {
    // The default limit is 200 characters, and the ellipsis comes on top of it, unlike in
    // `title::cut`, where it counts towards the limit.
    EXPECT_EQ(utf8::shortened("short"), "short");
    EXPECT_EQ(utf8::shortened(std::string(200, 'x')), std::string(200, 'x'));
    EXPECT_EQ(utf8::shortened(std::string(201, 'x')), std::string(200, 'x') + "\u2026");
    // Characters, not bytes: a cut never splits one.
    EXPECT_EQ(utf8::shortened("ééé", 2), "éé\u2026");
    EXPECT_EQ(utf8::shortened("ab", 0), "\u2026");
    EXPECT_EQ(utf8::first_chars("ééé", 2), "éé");
    EXPECT_EQ(utf8::first_chars("a\xff", 5), "a\uFFFD");
    EXPECT_EQ(utf8::first_chars("ab", 0), "");
}

TEST(Utf8, QuotedValuesAreEscaped) {
    const std::pair<std::string, std::string> cases[] = {
        {std::string("nul\0.", 5), "nul\\0."},
        {"line\nfeed\r\ttab", "line\\nfeed\\r\\ttab"},
        {"\x1b[31mred\x7f\u009b", "\\x1b[31mred\\x7f\\x9b"},
        {"abc\u202Ecba \u2067x\u2069 \u200F \u061C", "abc\\u202ecba \\u2067x\\u2069 \\u200f \\u061c"},
        {"para\u2028graph\u2029", "para\\u2028graph\\u2029"},
        {"kept: é \u00a0 \u200B \\ \"", "kept: é \u00a0 \u200B \\ \""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(utf8::shortened(in), out) << testing::PrintToString(in);
    // The cut counts the characters quoted, escaped or not.
    EXPECT_EQ(utf8::shortened("\n\n\nabc", 4), "\\n\\n\\na\u2026");
}

TEST(Text, NulListsSplitIntoTheirNonEmptyPieces) {
    using V = std::vector<std::string>;
    // The length is given because a view made from the bare literal would end at the first NUL.
    EXPECT_EQ(text::split_nul(std::string_view("a\0b c\0", 6)), (V{"a", "b c"}));
    EXPECT_EQ(text::split_nul(std::string_view("\0\0x", 3)), (V{"x"}));
    EXPECT_EQ(text::split_nul("last"), (V{"last"}));
    EXPECT_EQ(text::split_nul(""), V{});
}

TEST(Text, LinesDropTheirBreaksAndNoLineFollowsTheLastFeed) {
    using V = std::vector<std::string_view>;
    const std::pair<std::string_view, V> cases[] = {
        {"", V{}},
        {"a", V{"a"}},
        {"a\n", V{"a"}},
        {"a\nb", V{"a", "b"}},
        {"a\r\nb\r\n", V{"a", "b"}},
        {"a\r", V{"a"}},  // a carriage return ends a line without a feed too
        {"\n\n", V{"", ""}},
        {"a\n\nb", V{"a", "", "b"}},
        {"a\rb\n", V{"a\rb"}},  // one inside a line stays
        {" x \n", V{" x "}},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(text::lines(in), out) << testing::PrintToString(std::string(in));
}

TEST(Utf8, TrimmedLinesKeepTheirPlaces) {
    using V = std::vector<std::string_view>;
    // Views into the input, one for each line, so an index in the result is the place of the line
    // in the text: "b" stays third behind the blank line.
    const std::pair<std::string_view, V> cases[] = {
        {"", V{}},
        {"  @@ok \r\n\t2\n", V{"@@ok", "2"}},
        {"a\n \u00a0\nb", V{"a", "", "b"}},  // a blank line stays as an empty one
        {"\u2003x\u2003", V{"x"}},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(utf8::trimmed_lines(in), out) << testing::PrintToString(std::string(in));
}

TEST(Text, UnsignedNumbersAreReadWholeOrNotAtAll) {
    // One leading plus is allowed if digits follow. A value one above the largest gives nothing
    // rather than wrapping round to 0.
    const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
        {"0", 0},
        {"+42", 42},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {"12a", std::nullopt},
        {" 1", std::nullopt},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(text::parse_u64(in), out) << in;
}

TEST(Utf8, SearchWordsAreLoweredAndSplitAtAnyWhiteSpace) {
    // The literal before "b" is split in two because a hex escape takes in every hex digit after
    // it, and `\x80b` would be read as one number.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"", {}},
        {"   \t\n", {}},
        {"Alpha  BETA", {"alpha", "beta"}},
        {"a\xe3\x80\x80" "b", {"a", "b"}},  // the ideographic space
        {"\xc4\xb0STANBUL", {"i\xcc\x87stanbul"}},  // the full mapping of U+0130
        {" x ", {"x"}},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(utf8::lower_words(in), out) << in;
}

}  // namespace
}  // namespace corvex
