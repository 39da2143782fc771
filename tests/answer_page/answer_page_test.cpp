// Answer pages: what counts as a drawing, and
// saves that replace a file whole or leave it as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "answer_page/save.hpp"
#include "base/utf8.hpp"
#include "support/fixtures.hpp"

namespace corvex::answer_page {
namespace {

namespace fs = std::filesystem;

TEST(AnswerPageSvg, OneWholeDrawingOnly) {
    // A byte order mark, one XML declaration and blanks may come before the svg element, and
    // blanks may follow it. A comment, a doctype or other markup around the drawing refuses it, as
    // do a processing instruction inside it and an element that is never closed. The name must be
    // exactly svg, so svgx fails.
    const std::pair<std::string, bool> cases[] = {
        {"\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<svg xmlns='x'></svg>", true},
        {"<?xml?><svg/>", true},
        {"<?xmlversion='1'?><svg/>", false},
        {"<?xml version='1'<svg/>", false},
        {"<!-- c --><svg></svg>", false},
        {"<!DOCTYPE svg><svg></svg>", false},
        {"<svgx></svgx>", false},
        {"<svg/>", true},
        {"<svg width='1'>", false},
        {"<svg><?pi x?></svg>", false},
        {"  <svg>\n</svg>\n\n  ", true},
        {"<svg></svg><p>after</p>", false},
        {"<svg", false},
    };
    for (const auto& [text, svg] : cases) EXPECT_EQ(is_svg(text), svg) << text;
}

class AnswerPageSave : public test::TempHomeTest {};

TEST_F(AnswerPageSave, ChecksInOrderAndWritesWholeFiles) {
    // The canonical path has no symbolic links in it, so the saves work on the real folder.
    const fs::path dir = fs::canonical(root());
    fs::create_directories(dir / "taken.html");
    // The byte FF never occurs in UTF-8, which makes this name unusable although Linux itself
    // would take it.
    const std::string bad_name = (dir / "x\xFF.html").string();
    struct Case {
        std::string path;
        std::string text;
        std::string want;  // "" for saved
    };
    // Each refusal has its own message, so a case also shows which check spoke first. The limit is
    // inclusive: kSaveMax bytes are saved as full.htm and one byte more is refused. The ending is
    // compared without regard to case, as CAPS.HTML shows.
    const Case cases[] = {
        {"rel/a.html", "x", "The page can only be saved to a full path."},
        {(dir / "a.svg").string(), "<p>no</p>", "Only a drawn diagram can be saved as an .svg file."},
        {(dir / "a.txt").string(), "x", "The page can only be saved as an .html file."},
        {(dir / "noext").string(), "x", "The page can only be saved as an .html file."},
        {(dir / "big.html").string(), std::string(kSaveMax + 1, 'x'), "The page is too large to save (more than 8 MB)."},
        {(dir / "nowhere" / "a.html").string(), "x", "The folder to save in does not exist."},
        {(dir / "taken.html").string(), "x", "A folder of that name is already there."},
        {bad_name, "x", "The file name cannot be used."},
        {(dir / "CAPS.HTML").string(), "caps", ""},
        {(dir / "d.svg").string(), "<svg/>", ""},
        {(dir / "full.htm").string(), std::string(kSaveMax, 'y'), ""},
    };
    for (const auto& c : cases) {
        auto got = save(c.path, c.text);
        if (c.want.empty()) {
            ASSERT_TRUE(got) << c.path << ": " << got.error().message;
            EXPECT_EQ(test::read_file(c.path), c.text) << c.path;
        } else {
            ASSERT_FALSE(got) << c.path;
            EXPECT_EQ(got.error().message, c.want) << c.path;
        }
    }
    // No temporary file is left behind.
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_FALSE(entry.path().filename().string().ends_with(".part")) << entry.path();
}

TEST_F(AnswerPageSave, KeepsTheOldModeAndReplacesALinkInsteadOfWritingThroughIt) {
    const fs::path dir = fs::canonical(root());
    test::write_file(dir / "old.html", "old");
    // 0640 differs from the usual mode of a new file, so finding it afterwards shows that it was
    // carried over to the replacement.
    fs::permissions(dir / "old.html", fs::perms(0640));
    ASSERT_TRUE(save((dir / "old.html").string(), "new"));
    EXPECT_EQ(test::read_file(dir / "old.html"), "new");
    EXPECT_EQ(test::mode_of(dir / "old.html") & 07777, 0640u);

    // Were the page written through the link, target.txt would lose its text; instead the link
    // itself gives way to a regular file.
    test::write_file(dir / "target.txt", "keep");
    fs::create_symlink(dir / "target.txt", dir / "link.html");
    ASSERT_TRUE(save((dir / "link.html").string(), "page"));
    EXPECT_EQ(test::read_file(dir / "target.txt"), "keep");
    EXPECT_FALSE(fs::is_symlink(dir / "link.html"));
    EXPECT_EQ(test::read_file(dir / "link.html"), "page");
}

TEST(AnswerPageTempName, CutOnACharacterBoundary) {
    // 300 bytes of two-byte characters: 232 is a boundary, 231 is not.
    std::string name;
    while (name.size() < 300) name += "\xC3\xA9";
    // A dot, 232 bytes of the name and a suffix of 22 bytes (a dot, 16 hex digits and .part) make
    // 255, the longest file name Linux commonly allows.
    const std::string temp = temp_name(name, 0xabc);
    EXPECT_EQ(temp, "." + name.substr(0, 232) + ".0000000000000abc.part");
    // The extra byte moves the character boundaries to odd offsets. 232 now falls inside a
    // character, so the cut goes back to 231.
    const std::string odd = "a" + name;
    const std::string cut = temp_name(odd, 1);
    // Takes off the leading dot and the 22 bytes of the suffix, which leaves the cut name.
    const std::string part = cut.substr(1, cut.size() - 1 - 22);
    EXPECT_EQ(part.size(), 231u);
    EXPECT_TRUE(utf8::valid(part));
}

}  // namespace
}  // namespace corvex::answer_page
