/*
 * Reads files for viewing and hands files, folders and links to the desktop, under rules that
 * decide what may be shown or opened. Files are made in a temporary root, and a recording desktop
 * notes each request instead of carrying it out. Its list of calls therefore shows both that an
 * allowed item was opened and that a refused one never reached the desktop.
 */
#include "session_data/files.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "support/fixtures.hpp"
#include "support/recording_desktop.hpp"

namespace corvex::session_data {
namespace {

class Files : public test::TempHomeTest {
protected:
    // Writes the file in binary mode so that its size is exactly the number of bytes asked for.
    fs::path sized(const std::string& name, std::size_t bytes, char fill = 'x') {
        const fs::path p = root() / name;
        std::ofstream(p, std::ios::binary) << std::string(bytes, fill);
        return p;
    }
};

TEST_F(Files, Viewing) {
    // The ending is matched without regard to case. An image of 3 MiB is shown, while the 2 MiB
    // log below is too large: images have a higher limit than text.
    const auto photo = sized("Photo.JPG", 3u << 20);
    auto image = view_file(photo);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->kind, "image");
    EXPECT_EQ(image->mime, "image/jpeg");
    EXPECT_EQ(image->content, base64::encode(std::string(3u << 20, 'x')));

    auto huge = view_file(sized("big.png", 9u << 20));
    ASSERT_TRUE(huge);
    // Over the limit the content stays empty, but the type and the real size, 9 * 1048576 =
    // 9437184, are still given.
    EXPECT_EQ(to_json(*huge).dump(), R"({"kind":"too_large","mime":"image/png","content":"","size":9437184})");

    test::write_file(root() / "notes.MD", "0123456789");
    EXPECT_EQ(*view_file(root() / "notes.MD"), (FileView{"md", "0123456789", "text", 10}));
    test::write_file(root() / "bad.md", "01234\xff" "6789");
    // One invalid UTF-8 byte makes the file binary and withholds the whole content. The literal is
    // split because the hex escape would otherwise take in the digits after it; the size is 5 + 1
    // + 4 = 10.
    EXPECT_EQ(*view_file(root() / "bad.md"), (FileView{"md", "", "binary", 10}));
    test::write_file(root() / "README", "plain");
    EXPECT_EQ(view_file(root() / "README")->mime, "");
    EXPECT_EQ(*view_file(sized("app.log", 2u << 20)), (FileView{"", "", "too_large", 2u << 20}));
    // A missing file is a normal answer with its own kind, whereas the link below is an error.
    EXPECT_EQ(*view_file(root() / "gone.txt"), (FileView{"", "", "missing", 0}));

    // A link in place of the file is not read through.
    fs::create_symlink(root() / "notes.MD", root() / "link.md");
    EXPECT_FALSE(view_file(root() / "link.md"));
}

TEST_F(Files, HostCopiesOpenOnlyAsImagesOrPdf) {
    struct Case {
        std::string bytes;
        bool opens;
    };
    // The first bytes decide, since the file is called "copy" and has no ending. Near misses are
    // refused: "%PDFx" lacks the dash and "GIF88a" is no GIF version.
    const Case cases[] = {
        {std::string("\x89PNG\r\n\x1a\n", 8), true},
        {"\xff\xd8\xff\xe0", true},
        {"GIF89a...", true},
        {"RIFF1234WEBPVP8 ", true},
        {"%PDF-1.7", true},
        {"%PDFx", false},
        {"GIF88a", false},
        {"#!/bin/sh\nrm -rf /", false},
        {"", false},
    };
    for (const auto& c : cases) {
        const fs::path p = root() / "copy";
        std::ofstream(p, std::ios::binary | std::ios::trunc) << c.bytes;
        // A new recorder for each row, so the count below belongs to this row alone.
        test::RecordingDesktop desktop;
        auto opened = open_host_copy(p, false, desktop);
        EXPECT_EQ(bool(opened), c.opens) << c.bytes;
        if (!opened) {
            EXPECT_EQ(opened.error().message, kHostCopyRefused);
        }
        EXPECT_EQ(desktop.calls.size(), c.opens ? 1u : 0u);
    }
    test::RecordingDesktop desktop;
    // The file still holds the last row's content, which is empty and was refused for opening.
    // Revealing it works, because that only shows where it lies.
    ASSERT_TRUE(open_host_copy(root() / "copy", true, desktop));
    EXPECT_EQ(desktop.calls, (std::vector<std::string>{"reveal " + (root() / "copy").string()}));
    EXPECT_EQ(open_host_copy(root() / "none", false, desktop).error().message, kHostCopyRefused);
    // Neither a link to an image nor a folder is opened.
    std::ofstream(root() / "shot.png", std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8);
    fs::create_symlink(root() / "shot.png", root() / "link.png");
    fs::create_directory(root() / "folder.png");
    for (const auto& p : {root() / "link.png", root() / "folder.png"})
        EXPECT_EQ(open_host_copy(p, false, desktop).error().message, kHostCopyRefused) << p;
    ASSERT_TRUE(open_host_copy(root() / "shot.png", false, desktop));
    // One reveal and one open. The missing file, the link and the folder in between added nothing.
    EXPECT_EQ(desktop.calls.size(), 2u);
}

TEST_F(Files, OpenModes) {
    test::RecordingDesktop desktop;
    const fs::path p = "/w/shot.png";
    // Modes 0 and 1 open, 2 reveals, and 3 opens as text, as does the unlisted 9. The path needn't
    // exist, since the request is only recorded.
    for (std::uint32_t mode : {0u, 1u, 2u, 3u, 9u}) ASSERT_TRUE(open_path(p, mode, desktop));
    EXPECT_EQ(desktop.calls, (std::vector<std::string>{"open /w/shot.png", "open /w/shot.png", "reveal /w/shot.png",
                                                        "open_as_text /w/shot.png", "open_as_text /w/shot.png"}));
}

TEST_F(Files, Links) {
    const LinkSettings settings{"example.org", "vendor.test", {"https://agents.test/setup"}};
    struct Case {
        std::string url;
        bool opens;
    };
    // A subdomain counts only after a dot, so "badexample.org" fails. A port, user info, blanks,
    // control characters and the no-break space are refused, and scheme and host must be lower
    // case. Agent pages are compared as whole strings: a trailing slash or a query is enough to
    // fail.
    const Case cases[] = {
        {"https://example.org", true},
        {"https://docs.example.org/guide?x=1#y", true},
        {"https://badexample.org/", false},
        {"https://example.org:8443/", false},
        {"https://user@example.org/", false},
        {"https://example.org/ ", false},
        {"https://example.org/\x7f", false},
        {"https://example.org/a\u00a0b", false},
        {"http://example.org/", false},
        {"HTTPS://example.org/", false},
        {"https://Example.org/", false},
        {"https://vendor.test/artifact/1", true},
        {"https://agents.test/setup", true},
        {"https://agents.test/setup/", false},
        {"https://agents.test/setup?x", false},
    };
    for (const auto& c : cases) {
        test::RecordingDesktop desktop;
        auto opened = open_url(c.url, settings, desktop);
        EXPECT_EQ(bool(opened), c.opens) << c.url;
        if (!opened) {
            EXPECT_EQ(opened.error().message, "This link can't be opened from the app.");
        }
        EXPECT_EQ(desktop.calls.size(), c.opens ? 1u : 0u) << c.url;
    }
    // Nine agent pages by default, each matched whole.
    EXPECT_EQ(LinkSettings::defaults().agent_pages.size(), 9u);
    test::RecordingDesktop desktop;
    for (const auto& page : LinkSettings::defaults().agent_pages) EXPECT_TRUE(open_url(page, LinkSettings::defaults(), desktop));
    // The browser's own failure is passed on.
    desktop.answer = fail("The browser could not be opened.");
    EXPECT_EQ(open_url("https://example.org", settings, desktop).error().message, "The browser could not be opened.");
}

TEST_F(Files, HostTranscriptReveal) {
    test::RecordingDesktop desktop;
    // A bad host name is refused before the transcript is looked for; "box" is well formed and
    // gets as far as the connection.
    EXPECT_EQ(reveal_host_transcript("-x", "/w", "abc", desktop).error().message, "invalid host or session");
    // No mirror and no host file service: the host's "offline:" error.
    EXPECT_EQ(reveal_host_transcript("box", "/w", "abc", desktop).error().message, "offline: box is not reachable");
    EXPECT_TRUE(desktop.calls.empty());
}

}  // namespace
}  // namespace corvex::session_data
