#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvex::text {
namespace {

using Lines = std::vector<std::string_view>;

// The two ways of splitting lines differ only at the ends: whether what
// follows the last line feed is a line when empty, and whether a last line
// loses its carriage return.
TEST(TextLines, BothSplitsAtTheirEnds) {
    struct Case {
        std::string_view in;
        Lines lines;
        Lines lines_of;
    };
    const Case cases[] = {
        {"", {}, {""}},
        {"a", {"a"}, {"a"}},
        {"a\n", {"a"}, {"a", ""}},
        {"a\nb", {"a", "b"}, {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b"}, {"a", "b", ""}},
        {"a\r", {"a"}, {"a\r"}},
        {"a\r\r\nb", {"a\r", "b"}, {"a\r", "b"}},
        {"\n\n", {"", ""}, {"", "", ""}},
        {"a\rb\n", {"a\rb"}, {"a\rb", ""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lines(c.in), c.lines) << '"' << c.in << '"';
        EXPECT_EQ(lines_of(c.in), c.lines_of) << '"' << c.in << '"';
    }
}

}  // namespace
}  // namespace corvex::text
