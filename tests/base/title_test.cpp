/*
 * Checks that `cut` shortens a title to a number of characters, its ellipsis included, preferably
 * at a word break.
 */
#include "base/title.hpp"

#include <gtest/gtest.h>

namespace corvex::title {
namespace {

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

TEST(TitleCut, Cutting) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    const std::string words = repeat("abcdefghi ", 20);  // 200 characters
    // A limit of 120 leaves 119 for text. In `words` the last break within them follows character
    // 109; the break after "ab" comes too early, so that text is cut inside the word.
    const Case cases[] = {
        {std::string(120, 'x'), 120, std::string(120, 'x')},
        {words, 120, words.substr(0, 109) + "…"},
        {std::string(200, 'w'), 120, std::string(119, 'w') + "…"},
        {"ab " + std::string(200, 'c'), 120, "ab " + std::string(116, 'c') + "…"},
        {repeat("é", 10), 5, repeat("é", 4) + "…"},
        {"abc  def", 6, "abc…"},
        {"abcdef", 0, "…"},
    };
    for (const auto& c : cases) EXPECT_EQ(cut(c.text, c.limit), c.expected) << c.text;
}

}  // namespace
}  // namespace corvex::title
