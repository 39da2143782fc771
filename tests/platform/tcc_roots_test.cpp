/*
 * Checks which paths a folder listing has to leave unopened because they lie in a protected
 * folder. The rule takes two paths, the folder being listed and the path in question, so the same
 * path can be kept out from one base and allowed from another. Listing entries are judged with
 * that rule: a kept-out folder is still named, but whether it holds a .git is not reported. The
 * fixture builds real folders and links in a temporary directory, while the path clean-up cases at
 * the end work on text alone.
 */
#include "platform/tcc_roots.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"

namespace corvex {
namespace {

namespace fs = std::filesystem;

class ProtectedFolders : public ::testing::Test {
protected:
    // h and second are built from tmp, and members are initialised in declaration order, so tmp
    // has to come first.
    test::TempDir tmp;
    fs::path h = tmp / "home";
    fs::path second = tmp / "vol";
    void SetUp() override {
        fs::create_directories(h);
        fs::create_directories(second);
    }
};

TEST_F(ProtectedFolders, KeepOutRules) {
    auto roots = TccRoots::make(h, second);
    struct Case {
        fs::path base;
        fs::path path;
        bool kept_out;
    };
    const fs::path cs = h / "Library" / "CloudStorage";
    const fs::path md = h / "Library" / "Mobile Documents";
    // A row is true when path lies in a protected folder that base is not already inside.
    // Documents/a to Documents/b stays within one folder and passes, while Downloads to
    // Documents/b crosses into another. Under CloudStorage, Mobile Documents and the second root
    // the children count separately: disk1 to disk1/x passes, disk2 to disk1/x does not.
    const Case cases[] = {
        {h, h / "Documents", true},
        {h, h / "Desktop" / "x", true},
        {h, h / "Downloads", true},
        {h / "Documents", h / "Documents" / "proj", false},
        {h / "Documents" / "a", h / "Documents" / "b", false},
        {h / "Downloads", h / "Documents" / "b", true},
        {cs / "Y", cs / "X", true},
        {cs / "X", cs / "X", false},
        {cs / "X" / "deep", cs / "X" / "more", false},
        {h / "Library", cs, true},
        {h / "Library", md, true},
        {md, md / "iCloud", true},  // each child is a protected folder of its own
        {md / "iCloud", md / "iCloud" / "x", false},
        {h / "Library", h / "Library" / "Preferences", false},
        {h, h / "Library", false},
        {h, h / "Projects" / ".." / "Documents", true},
        {h, h / "Projects" / "." / "app", false},
        {h, h / "DocumentsOld", false},  // whole components only
        {tmp.path(), second, false},
        {tmp.path(), second / "disk1", true},
        {second / "disk1", second / "disk1" / "x", false},
        {second / "disk2", second / "disk1" / "x", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(roots.keep_out(c.base, c.path), c.kept_out) << c.base << " lists " << c.path;
    }
    auto no_home = TccRoots::make(std::nullopt, second);
    EXPECT_TRUE(no_home.home_forms().empty());
    // With no home there is nothing to anchor Documents to, so the same pair that was kept out
    // above now passes.
    EXPECT_FALSE(no_home.keep_out(h, h / "Documents"));
}

TEST_F(ProtectedFolders, CanonicalFormsOfALinkedHomeCount) {
    fs::create_directory_symlink(h, tmp / "home-link");
    auto roots = TccRoots::make(tmp / "home-link", second);
    ASSERT_EQ(roots.home_forms().size(), 2u);
    // make was given the link, yet the spelling through the real folder must be recognised as
    // well.
    EXPECT_TRUE(roots.keep_out(tmp.path(), h / "Documents"));
    EXPECT_TRUE(roots.keep_out(tmp.path(), tmp / "home-link" / "Desktop"));
    // A path given as the canonical form has no second form.
    EXPECT_EQ(TccRoots::make(h, second).home_forms().size(), 1u);
}

TEST_F(ProtectedFolders, ListingEntries) {
    auto roots = TccRoots::make(h, second);
    fs::create_directories(h / "Documents" / ".git");
    fs::create_directories(h / "Documents" / "proj" / ".git");
    fs::create_directories(h / "code" / ".git");
    fs::create_directories(h / "plain");
    fs::create_directories(h / ".cache");
    fs::create_directories(h / "Tool.app");
    fs::create_directories(h / "Tool.APP");
    test::write_file(h / "notes.txt", "x");
    test::write_file(h / "wt" / ".git", "gitdir: /elsewhere\n");  // a worktree's .git file
    fs::create_directory_symlink("Downloads", h / "dl-link");       // relative, into a protected folder
    fs::create_directories(h / "Downloads");
    fs::create_directory_symlink(h / "code", h / "code-link");
    fs::create_symlink(h / "notes.txt", h / "file-link");

    // The base is h, which lies outside the protected folders, so the rule applies to the names
    // looked up here.
    auto at = [&](const char* name) { return list_entry(&roots, h, h / name); };
    EXPECT_EQ(at("Documents"), (ListedEntry{"Documents", false}));  // holds .git, but kept out
    EXPECT_EQ(at("code"), (ListedEntry{"code", true}));
    EXPECT_EQ(at("plain"), (ListedEntry{"plain", false}));
    EXPECT_EQ(at("wt"), (ListedEntry{"wt", true}));
    EXPECT_EQ(at(".cache"), std::nullopt);
    EXPECT_EQ(at("Tool.app"), std::nullopt);
    // The .app suffix is compared with its case, so this is listed as an ordinary folder while
    // Tool.app is dropped.
    EXPECT_EQ(at("Tool.APP"), (ListedEntry{"Tool.APP", false}));
    EXPECT_EQ(at("notes.txt"), std::nullopt);
    EXPECT_EQ(at("dl-link"), (ListedEntry{"dl-link", false}));
    EXPECT_EQ(at("code-link"), (ListedEntry{"code-link", true}));
    EXPECT_EQ(at("file-link"), std::nullopt);

    // Inside the protected folder its subfolders are probed.
    EXPECT_EQ(list_entry(&roots, h / "Documents", h / "Documents" / "proj"), (ListedEntry{"proj", true}));
    // Without roots every folder and link to a folder is probed.
    EXPECT_EQ(list_entry(nullptr, h, h / "Documents"), (ListedEntry{"Documents", true}));
    EXPECT_EQ(list_entry(nullptr, h, h / "code-link"), (ListedEntry{"code-link", true}));
}

TEST(LexicalNormal, DropsDotsWithoutTouchingTheDisk) {
    EXPECT_EQ(lexical_normal("/a/./b/../c"), fs::path("/a/c"));
    EXPECT_EQ(lexical_normal("/../../x"), fs::path("/x"));
    EXPECT_EQ(lexical_normal("/a/b/"), fs::path("/a/b"));
    // The standard lexically_normal would give ../b; here a .. with nothing left to remove is
    // dropped.
    EXPECT_EQ(lexical_normal("a/../../b"), fs::path("b"));
}

}  // namespace
}  // namespace corvex
