/*
 * Feeds a Collector with tool calls, tool results and user texts, each with the index of its
 * message, and checks the references that finish() returns: a path, an index and the way the file
 * came up. The argument of finish() is subtracted from each index. Files noted for a session are
 * remembered outside the collector, so note() before a run and noted() after it reach the same
 * record. The word splitter behind the result texts is compared with a slower one written out
 * here, and the last test maps extensions to kinds and MIME types.
 */
#include "media/collector.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "media/kinds.hpp"
#include "support/fixtures.hpp"

namespace corvex::media {
namespace {

namespace fs = std::filesystem;

class Collect : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        // Made canonical first, so that a link on the way to the temporary folder can't make the
        // expected paths differ from resolved ones.
        proj = fs::canonical(root()) / "proj";
        fs::create_directories(proj);
    }
    std::string file(const fs::path& p) {
        test::write_file(p, "x");
        return p.string();
    }
    static Json result(const std::string& id, const std::string& text, bool error = false) {
        return {{"type", "tool_result"}, {"tool_use_id", id}, {"content", text}, {"is_error", error}};
    }
    fs::path proj;
};

TEST_F(Collect, WritesWaitForTheirResult) {
    const auto notes = file(proj / "notes.md");
    const auto png = file(proj / "a.png");
    Collector c("s1", proj.string());
    c.tool(std::string("t1"), std::string("written"), "Write", {notes}, 1);
    c.tool(std::string("t2"), std::string("edited"), "Edit", {png, (proj / "b.rs").string()}, 2);
    c.tool(std::string("t3"), std::string("written"), "Write", {file(proj / "c.txt")}, 3);
    // The failed result ends the wait of t3 for good: the good result that follows for the same id
    // finds nothing to confirm.
    c.result(result("t3", "", true), 3);
    c.result(result("t3", ""), 3);
    c.result(result("t1", "ok"), 4);
    c.result(result("t2", "ok"), 5);
    auto refs = c.finish(0);
    ASSERT_EQ(refs.size(), 2u);
    // The index is that of the result, 4, not that of the call, 1. The edited picture below is
    // likewise listed under 5, and as "written".
    EXPECT_EQ(refs[0], (MediaRef{notes, 4, "written"}));
    EXPECT_EQ(refs[1], (MediaRef{png, 5, "written"}));
    EXPECT_TRUE(noted("s1", notes));
    EXPECT_FALSE(noted("s1", (proj / "c.txt").string()));
}

TEST_F(Collect, ReadsInsideTheFolderOnly) {
    const auto shot = file(proj / "shot.png");
    const auto outside = file(root() / "out.png");
    Collector c("s1", proj.string() + "/");
    // A read has no id to wait for and counts at once, under the index of the call. The file
    // outside the folder is left out.
    c.tool(std::nullopt, std::nullopt, "mcp__files__read_file", {shot, outside}, 1);
    // If Grep counted as a read, this later mention would move the index from 1 to 2.
    c.tool(std::nullopt, std::nullopt, "Grep", {shot}, 2);
    auto refs = c.finish(0);
    ASSERT_EQ(refs.size(), 1u);
    EXPECT_EQ(refs[0], (MediaRef{shot, 1, "read"}));
    // The folder with its last letter cut off is a prefix of the path as text, but not a folder
    // above it.
    EXPECT_FALSE(inside(proj.string().substr(0, proj.string().size() - 1), shot));
}

TEST_F(Collect, ResultsNameFiles) {
    const auto inside_png = file(proj / "r.png");
    const auto noted_png = file(root() / "noted.png");
    const auto other_png = file(root() / "other.png");
    // Being noted for the same session is what admits this file from outside the folder; other.png
    // lies beside it without a note and is dropped.
    note("s1", noted_png);
    Collector c("s1", proj.string());
    c.result(result("x", "Saved screenshot to " + inside_png + ". Also (" + noted_png + ") and " + other_png +
                             " and /p/../x.png"), 2);
    auto refs = c.finish(0);
    ASSERT_EQ(refs.size(), 2u);
    EXPECT_EQ(refs[0], (MediaRef{inside_png, 2, "result"}));
    EXPECT_EQ(refs[1], (MediaRef{noted_png, 2, "result"}));

    // All ten files are inside the folder, so only the cap of eight per result can shorten the
    // list.
    std::string ten;
    for (int i = 0; i < 10; ++i) ten += file(proj / ("i" + std::to_string(i) + ".png")) + " ";
    Collector d("s1", proj.string());
    d.result(result("y", ten), 0);
    EXPECT_EQ(d.finish(0).size(), 8u);
}

TEST_F(Collect, AttachedFilesAndLatestMention) {
    const auto shot = file(root() / "shots" / "x.png");
    const auto plan = file(root() / "plan.txt");
    Collector c("s2", proj.string());
    c.user("see @" + shot + " and @shots/x.png", 2);
    c.user("the plan \"" + plan + "\" please", 3);
    c.user("again @" + shot, 7);
    // With 3 subtracted, the plan moves from 3 to 0 and the picture from 7, its latest mention, to
    // 4. The order follows those indexes, so the plan comes first although the picture was named
    // earlier.
    auto refs = c.finish(3);
    ASSERT_EQ(refs.size(), 2u);
    EXPECT_EQ(refs[0], (MediaRef{plan, 0, "attached"}));
    EXPECT_EQ(refs[1], (MediaRef{shot, 4, "attached"}));
    EXPECT_TRUE(noted("s2", plan));
    EXPECT_FALSE(noted("", plan));
}

// The words of a result text as the collector split them before it looked
// only at words with a slash: every word, decoded character by character.
std::vector<std::string_view> every_word(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0, pos = 0;
    auto flush = [&](std::size_t end) {
        std::string_view word = text.substr(start, end - start);
        while (!word.empty() && (word.back() == '.' || word.back() == ':' || word.back() == '!' || word.back() == '?'))
            word.remove_suffix(1);
        if (!word.empty()) out.push_back(word);
    };
    while (pos < text.size()) {
        std::size_t next = pos;
        auto c = utf8::next(text, next);
        constexpr std::string_view kPunctuation = "\"'`()<>[]{},;|";
        // Bytes that don't decode give no character and so stay part of the word. The test for
        // ASCII has to come before the cast: U+0122 cut down to one byte would be 0x22, a double
        // quote.
        const bool separator =
            c && (utf8::is_space(*c) ||
                  (*c < 0x80 && kPunctuation.find(static_cast<char>(*c)) != std::string_view::npos));
        if (separator) {
            flush(pos);
            // The next word starts after the whole separator, which may take several bytes; U+3000
            // takes three.
            start = next;
        }
        pos = next;
    }
    // The last word has no separator behind it and would be lost without this.
    flush(text.size());
    std::erase_if(out, [](std::string_view w) { return w.find_first_of("/\\") == std::string_view::npos; });
    return out;
}

TEST(PathWords, AsTheWholeSplitGivesThem) {
    using Words = std::vector<std::string_view>;
    // A colon is trimmed only at the end of a word, so "C:\x.jpg" stays whole.
    EXPECT_EQ(path_words("Saved to /p/a.png. Also (C:\\x.jpg) and ~/y.gif? no/ and none"),
              (Words{"/p/a.png", "C:\\x.jpg", "~/y.gif", "no/"}));
    EXPECT_EQ(path_words("at\u00a0/p/a.png\u3000and\u2003/q.png"), (Words{"/p/a.png", "/q.png"}));
    EXPECT_EQ(path_words("\u65e5\u672c/a.png x\xff/b.png"), (Words{"\u65e5\u672c/a.png", "x\xff/b.png"}));
    EXPECT_EQ(path_words(std::string(100000, 'r')), Words{});

    // Every text of up to three pieces, the pieces chosen where a split can
    // go wrong: separators of one and of several bytes, invalid and cut
    // sequences next to slashes, trailing punctuation, long words.
    const std::vector<std::string> pieces = {
        "/a.png", "\\", "/", " ", "\t", "\n", "\"", "(", "|", ".", ":", "?!", "x", "C:", "~", "\u00a0",
        "\u2003", "\u3000", "\u0085", "\u00e9", "\U0001F600", "\xff", "\xe2\x80", "\xf0\x9f\x98", "\x80",
        std::string(70, 'w')};
    std::size_t texts = 0;
    for (const auto& a : pieces) {
        for (const auto& b : pieces) {
            for (const auto& c : pieces) {
                // The second form always holds a slash, so it has a word to find unless trimming
                // or separators get in the way. Pieces can also join: "\xe2\x80" followed by
                // "\x80" becomes U+2000, a space.
                for (const std::string& text : {a + b + c, b + "/" + c + a}) {
                    ASSERT_EQ(path_words(text), every_word(text)) << ::testing::PrintToString(text);
                    ++texts;
                }
            }
        }
    }
    // 26 pieces give 2 * 26 * 26 * 26 = 35152 texts.
    EXPECT_EQ(texts, 2 * pieces.size() * pieces.size() * pieces.size());
}

// Case doesn't matter, only the last extension counts (".gz", not ".tar"), and a dot in a folder's
// name is not an extension.
TEST(MediaKinds, ByExtension) {
    EXPECT_EQ(kind_of("Photo.JPEG"), "image");
    EXPECT_EQ(mime_of("scan.HEIF"), "image/heif");
    EXPECT_EQ(kind_of("diagram.SVG"), "svg");
    EXPECT_EQ(kind_of("archive.tar.gz"), std::nullopt);
    EXPECT_EQ(mime_of("README"), "application/octet-stream");
    EXPECT_EQ(kind_of("/shots.old/screen"), std::nullopt);
}

}  // namespace
}  // namespace corvex::media
