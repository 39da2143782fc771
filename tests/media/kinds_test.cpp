// File kinds, text heads and transcript names made absolute.
#include <gtest/gtest.h>

#include <filesystem>

#include "media/kinds.hpp"
#include "support/fixtures.hpp"

namespace corvex::media {
namespace {

namespace fs = std::filesystem;

// Names are tried against preview kinds, then text extensions, then whole known names. Case is
// ignored in extensions, so notes.MD is text and a.PDF is pdf, while notes without one stays a
// plain file. Only the last extension counts: archive.tar.gz is judged by gz.
TEST(MediaFileKind, PreviewKindsThenTextExtensionsThenKnownNames) {
    const std::pair<std::string, std::string> cases[] = {
        {"/repo/Dockerfile", "text"}, {"/repo/src/main.rs", "text"}, {"/repo/notes.MD", "text"},
        {"/repo/notes", "file"},      {"/repo/a.PDF", "pdf"},         {"C:\\repo\\Makefile", "file"},
        {"/r/x.graphql", "text"},     {"/r/x.markdown", "text"},      {"/r/archive.tar.gz", "file"},
        {"/r/Photo.JPEG", "image"},   {"/r/d.SVG", "svg"},            {"/r/README", "text"},
    };
    for (const auto& [path, kind] : cases) EXPECT_EQ(file_kind(path), kind) << path;
}

class MediaHead : public test::TempHomeTest {
protected:
    Excerpt head(const std::string& bytes, std::uint64_t size = 0) {
        const fs::path p = root() / "f";
        test::write_file(p, bytes);
        if (size) fs::resize_file(p, size);
        Excerpt e;
        // The return value only tells whether the read worked; what was found, such as binary
        // content or a cut, is left in e.
        auto got = read_head(p, fs::file_size(p), e);
        EXPECT_TRUE(got);
        return e;
    }
};

TEST_F(MediaHead, CutsByLinesBytesAndCharacters) {
    std::string three_hundred;
    for (int i = 0; i < 300; ++i) three_hundred += "l\n";
    Excerpt e = head(three_hundred);
    EXPECT_TRUE(e.truncated);
    // At most 200 lines are kept. Each is two bytes, so 200 lines make 400, and dropping the last
    // line feed leaves 399.
    EXPECT_EQ(*e.text, three_hundred.substr(0, 399));

    // Few line feeds in a large file: up to the last line feed in the head.
    std::string wide = std::string(20000, 'a') + "\n" + std::string(80000, 'b');
    e = head(wide);
    EXPECT_TRUE(e.truncated);
    EXPECT_EQ(*e.text, std::string(20000, 'a'));

    // A character cut at byte 32768 is dropped, not taken for binary.
    std::string cut = std::string(32766, 'a') + "\n" + "\xE2\x82\xAC" + "tail";
    // The a's and the line feed fill bytes 0 to 32766, so the head's last byte is the first of a
    // three-byte character. With that byte dropped, the line feed ends the text and is trimmed
    // too.
    e = head(cut);
    EXPECT_FALSE(e.binary);
    EXPECT_EQ(*e.text, std::string(32766, 'a'));

    // 0xFF never occurs in UTF-8, and the bytes after it rule out a character cut by the head's
    // end.
    e = head(std::string(50, 'a') + "\xFF" + std::string(49, 'a'));
    EXPECT_TRUE(e.binary);
    EXPECT_FALSE(e.text);
    // The length is given because a plain literal would stop at its zero byte.
    e = head(std::string("ab\0cd", 5));
    EXPECT_TRUE(e.binary);

    e = head("short\r\n\r\n");
    EXPECT_FALSE(e.truncated);
    EXPECT_EQ(*e.text, "short");
}

TEST_F(MediaHead, AFullSetOfNotesIsEmptiedBeforeTheNextNote) {
    const fs::path dir = fs::canonical(root());
    for (int i = 0; i <= 4096; ++i) test::write_file(dir / ("f" + std::to_string(i)), "x");
    // This fills the set exactly: 4096 notes fit, and the 4097th clears them all before it is
    // added itself.
    for (int i = 0; i < 4096; ++i) note("full", (dir / ("f" + std::to_string(i))).string());
    EXPECT_TRUE(noted("full", (dir / "f0").string()));
    EXPECT_TRUE(noted("full", (dir / "f4095").string()));
    note("full", (dir / "f4096").string());
    EXPECT_FALSE(noted("full", (dir / "f0").string()));
    EXPECT_FALSE(noted("full", (dir / "f4095").string()));
    EXPECT_TRUE(noted("full", (dir / "f4096").string()));
    // A name with no file behind it is not noted.
    note("full", (dir / "missing").string());
    EXPECT_FALSE(noted("full", (dir / "missing").string()));
    EXPECT_FALSE(noted("", (dir / "f4096").string()));
}

TEST(MediaAbsolute, HomeAbsoluteAndRelativeNames) {
    // A fixed HOME keeps the expected path the same for whoever runs the test.
    test::ScopedEnv home("HOME", "/home/me");
    EXPECT_EQ(absolute("/proj", "~/Desktop/a.png"), fs::path("/home/me/Desktop/a.png"));
    EXPECT_EQ(absolute("/proj", "img/a.png"), fs::path("/proj/img/a.png"));
    EXPECT_EQ(absolute("/proj", "/tmp/a.png"), fs::path("/tmp/a.png"));
}

TEST(MediaPdfCount, NoReaderMeansTheOpenThePdfNote) {
    auto got = pdf_count("/p/a.pdf", 10, 1);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Pages show on macOS only — open the PDF instead.");
}

}  // namespace
}  // namespace corvex::media
