/*
 * Runs the functions that open files, folders, links and text on the desktop against shell scripts
 * that stand in for the real programs. Each test calls open, open_url, reveal or open_as_text and
 * compares the arguments a script recorded, or the error text, with what is expected. A script
 * writes its record under a temporary name and renames it, and the test polls for the final name,
 * so it does not read half a record.
 */
#include "platform/desktop.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "support/eventually.hpp"
#include "support/fixtures.hpp"

namespace corvex::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fake xdg-open (and text editor) that write their arguments to a file, so
// the test sees what would have been opened. The programs run detached, so the
// test waits for the file.
class Desktop : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        no_bus = std::make_unique<test::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
        // The root is resolved first, so a temporary folder that itself lies behind a link leaves
        // no link in the expected paths. "files" is added afterwards because canonical fails on a
        // path that does not exist yet.
        files = fs::canonical(root()) / "files";
        fs::create_directories(files);
        // printf puts each argument on a line of its own, so a path with spaces stays one line and
        // a second argument would show as a second line.
        fake_program("xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (root() / "opened.tmp").string() +
                                     "'\nmv '" + (root() / "opened.tmp").string() + "' '" +
                                     (root() / "opened").string() + "'\n");
    }

    // The arguments the fake program got, one per line; empty when it never
    // started (after the hang guard).
    std::string opened(const std::string& name = "opened") {
        if (!test::eventually([&] { return fs::exists(root() / name); })) return {};
        auto text = test::read_file(root() / name);
        // Removed so that the next call waits for a new record instead of finding this one again.
        fs::remove(root() / name);
        return text;
    }

    // The mode is set after writing, so the umask has no say in it. The default has no execute
    // bit, which alone would make open reveal the file instead.
    fs::path file(const std::string& name, mode_t mode = 0644) {
        test::write_file(files / name, "content\n");
        ::chmod((files / name).c_str(), mode);
        return files / name;
    }

    std::unique_ptr<test::ScopedEnv> no_bus;
    fs::path files;
};

TEST_F(Desktop, PlainFilesAndFoldersAreOpened) {
    ASSERT_TRUE(open(file("notes.txt")));
    EXPECT_EQ(opened(), (files / "notes.txt").string() + "\n");
    fs::create_directories(files / "folder");
    ASSERT_TRUE(open(files / "folder"));
    EXPECT_EQ(opened(), (files / "folder").string() + "\n");
}

TEST_F(Desktop, WhatCouldRunIsRevealedInItsFolderInstead) {
    // The inner call also creates "tool", which the first case below needs.
    fs::create_symlink(file("tool", 0755), files / "link-to-tool");
    ::mkfifo((files / "pipe").c_str(), 0600);
    // The file() calls create their files with mode 0644 while the array is built, so for those
    // three the name decides and not the mode.
    const fs::path cases[] = {
        files / "tool",                   // executable
        file("launcher.desktop"),         // desktop entry, not executable
        file("setup.SH"),                 // script by its extension, any case
        file("App.AppImage"),
        files / "link-to-tool",           // a link to an executable
        files / "pipe",                   // neither file nor folder
        files / "missing.txt",            // nothing there
    };
    for (const auto& p : cases) {
        EXPECT_TRUE(is_revealed_instead(p)) << p;
        ASSERT_TRUE(open(p)) << p;
        EXPECT_EQ(opened(), files.string() + "\n") << p;
    }
}

TEST_F(Desktop, LinksGoToTheBrowserAndOddOnesAreRefused) {
    ASSERT_TRUE(open_url("https://example.com/a?b=c&d"));
    EXPECT_EQ(opened(), "https://example.com/a?b=c&d\n");
    EXPECT_EQ(open_url(std::string("https://a\0b", 11)).error().message, "The link cannot be opened.");
    // Passed on, this text would reach the opener as an option and not as a link.
    EXPECT_EQ(open_url("--help").error().message, "The link cannot be opened.");
}

TEST_F(Desktop, AMissingOpenerIsSaidInWords) {
    // PATH now names a single folder that was not created, so the fixture's fake xdg-open is not
    // found either.
    test::ScopedEnv empty_path("PATH", (root() / "nothing-here").string());
    auto r = open_url("https://example.com/");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "The browser could not be opened: xdg-open is not installed on this computer.");
    EXPECT_EQ(reveal(files).error().message,
              "The file manager could not be opened: xdg-open is not installed on this computer.");
}

TEST_F(Desktop, TextGoesToTheTextEditorNeverRun) {
    // This script records under "edited" and not "opened", so the record tells which of the two
    // programs was started.
    auto editor = fake_program("fake-editor", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" +
                                                  (root() / "edited.tmp").string() + "'\nmv '" +
                                                  (root() / "edited.tmp").string() + "' '" +
                                                  (root() / "edited").string() + "'\n");
    test::write_file(data_home() / "applications" / "fake-editor.desktop",
                     "[Desktop Entry]\nType=Application\nName=Fake Editor\nExec=" + editor.string() +
                         " %f\nMimeType=text/plain;\n");
    test::write_file(config_home() / "mimeapps.list", "[Default Applications]\ntext/plain=fake-editor.desktop\n");
    // Points at a folder that does not exist, which keeps editors installed on the machine out of
    // the choice.
    test::ScopedEnv only_ours("XDG_DATA_DIRS", (root() / "no-system-data").string());
    // With this mode open would only reveal the file; open_as_text must hand it to the editor all
    // the same.
    auto script = file("build.sh", 0755);
    ASSERT_TRUE(open_as_text(script));
    EXPECT_EQ(opened("edited"), script.string() + "\n");
}

TEST_F(Desktop, WithoutATextEditorTheFileIsOpenedByTheUsualRules) {
    test::ScopedEnv only_ours("XDG_DATA_DIRS", (root() / "no-system-data").string());
    ASSERT_TRUE(open_as_text(file("notes.md")));
    EXPECT_EQ(opened(), (files / "notes.md").string() + "\n");
    // The fallback keeps the rule for executables: the record holds the folder, not run.sh.
    ASSERT_TRUE(open_as_text(file("run.sh", 0755)));
    EXPECT_EQ(opened(), files.string() + "\n");
}

}  // namespace
}  // namespace corvex::platform
