/*
 * Feeds chunked text to a LineSplitter and compares the lines and skips it reports, in order, with
 * a table of cases. Each case gets a fresh splitter through split, since one carries an unfinished
 * line from one call of feed to the next.
 */
#include "claude/lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvex::claude_stream {
namespace {

// Feeds `chunks` into a splitter with `cap` and records lines and skips, a
// skip as "<skipped>".
std::vector<std::string> split(const std::vector<std::string>& chunks, std::size_t cap) {
    std::vector<std::string> seen;
    LineSplitter lines(cap);
    auto on_line = [&](std::string_view l) { seen.emplace_back(l); };
    auto on_skipped = [&] { seen.emplace_back("<skipped>"); };
    for (const auto& c : chunks) lines.feed(c, on_line, on_skipped);
    // A last line without a line feed can come out only here, as feed cannot know that the text
    // has ended.
    lines.finish(on_line, on_skipped);
    return seen;
}

TEST(LineSplitter, LinesAcrossChunksAndTheCap) {
    struct Case {
        const char* what;
        std::vector<std::string> chunks;
        std::size_t cap;
        std::vector<std::string> expected;
    };
    // The cap counts a line without its line feed: with 4, abcd is kept, while abcde gives one
    // skip however many chunks it spans.
    const Case cases[] = {
        {"whole lines in one chunk", {"a\nbb\n"}, 8, {"a", "bb"}},
        {"a line split over chunks", {"ab", "c\nd", "e\n"}, 8, {"abc", "de"}},
        {"last line without a line feed", {"a\nlast"}, 8, {"a", "last"}},
        {"empty lines are lines", {"\n\nx\n"}, 8, {"", "", "x"}},
        {"exactly the cap is kept", {"abcd\n"}, 4, {"abcd"}},
        {"one byte over the cap in one chunk", {"abcde\nok\n"}, 4, {"<skipped>", "ok"}},
        {"over the cap across chunks", {"ab", "cd", "e", "fg\nok\n"}, 4, {"<skipped>", "ok"}},
        {"exactly the cap across chunks", {"ab", "cd", "\n"}, 4, {"abcd"}},
        {"the output ends inside a skipped line", {"ok\n", "abcdefgh"}, 4, {"ok", "<skipped>"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split(c.chunks, c.cap), c.expected) << c.what;
}

}  // namespace
}  // namespace corvex::claude_stream
