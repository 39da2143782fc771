/*
 * Runs the program look-up against a made-up login shell and small files in a temporary home. Each
 * test lays out files, sets the PATH which that shell reports through SHELL, and then compares the
 * path found. The login PATH comes first, and the process PATH counts only when the shell reports
 * none. Both are environment state of the whole process, so scoped objects hold the changes for
 * the length of a test.
 */
#include "companion/acp.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include "support/fixtures.hpp"

namespace corvex::acp {
namespace {

namespace fs = std::filesystem;

class Which : public test::TempHomeTest {
protected:
    // The login shell reports `path` as its PATH; none: it prints no marker.
    void login_path_is(const std::optional<std::string>& path) {
        std::string script = "#!/bin/sh\n";
        // The noise line comes before the marker, so a look-up that took the first line of output
        // as the PATH would fail.
        if (path) script += "printf 'noise\\n__CLOUD_PATH__%s\\n' '" + *path + "'\n";
        m_shell = std::make_unique<test::ScopedEnv>("SHELL", fake_program("login-shell", script).string());
    }

    // A file under the test's root with the given permission bits.
    fs::path file(const std::string& rel, fs::perms perms = fs::perms::owner_all) {
        fs::path p = root() / rel;
        test::write_file(p, "#!/bin/sh\n");
        fs::permissions(p, perms);
        return p;
    }
    std::string dir(const std::string& rel) const { return (root() / rel).string(); }

private:
    // Keeps the SHELL override alive after login_path_is returns.
    std::unique_ptr<test::ScopedEnv> m_shell;
};

TEST_F(Which, SearchesTheLoginPathInOrderForAnExecutableRegularFile) {
    file("a/tool", fs::perms::owner_read | fs::perms::owner_write);  // not executable
    fs::create_directories(root() / "b/tool");                      // a folder of that name
    fs::path found = file("c/tool");
    file("d/tool");
    // The entries in a and b must both be passed over, and d must not be reached, since c already
    // has a match.
    login_path_is(dir("a") + ":" + dir("b") + ":" + dir("c") + ":" + dir("d"));
    EXPECT_EQ(which("tool"), found);
    EXPECT_EQ(which("absent"), std::nullopt);
}

TEST_F(Which, SkipsRelativeEntriesOfThePath) {
    file("rel/tool");
    fs::path later = file("abs/tool");
    // Holds three relative entries: the dot, rel, and the empty one between the two colons.
    login_path_is(".:rel::" + dir("abs"));
    char old[4096];
    ASSERT_NE(::getcwd(old, sizeof old), nullptr);
    // From this folder rel/tool does exist, so using a relative entry would find it before
    // abs/tool.
    ASSERT_EQ(::chdir(root().c_str()), 0);
    auto got = which("tool");
    // The working folder belongs to the whole process, so it is put back before the result is
    // judged.
    ASSERT_EQ(::chdir(old), 0);
    EXPECT_EQ(got, later);
}

TEST_F(Which, AddsNoExtension) {
    file("a/tool.exe");
    // This folder is searched first, yet the .cmd file must not stand in for the plain name found
    // later in b.
    file("a/cor-vex.cmd");
    fs::path plain = file("b/cor-vex");
    login_path_is(dir("a") + ":" + dir("b"));
    EXPECT_EQ(which("tool"), std::nullopt);
    EXPECT_EQ(which("cor-vex"), plain);
}

TEST_F(Which, UsesTheProcessPathWithoutALoginPath) {
    fs::path own = file("own/tool");
    login_path_is(std::nullopt);
    test::ScopedEnv path("PATH", dir("own"));
    EXPECT_EQ(which("tool"), own);
}

TEST_F(Which, FindsNothingWithoutAnyPath) {
    file("own/tool");
    login_path_is(std::nullopt);
    test::ScopedEnv path("PATH", std::nullopt);
    EXPECT_EQ(which("tool"), std::nullopt);
}

TEST_F(Which, ALoginPathHidesTheProcessPath) {
    file("own/tool");
    // The login folder is never created. The tool can be found through the process PATH, but that
    // must not be consulted.
    login_path_is(dir("login"));
    test::ScopedEnv path("PATH", dir("own"));
    EXPECT_EQ(which("tool"), std::nullopt);
}

TEST_F(Which, ANameWithASlashIsCheckedAsAPathOnly) {
    fs::path direct = file("x/agent");
    file("x/plain", fs::perms::owner_read);
    // Would be the match if a name with a slash were joined to the PATH entry.
    file("search/x/agent");
    login_path_is(dir("search"));
    EXPECT_EQ(which(direct.string()), direct);
    EXPECT_EQ(which((root() / "x/plain").string()), std::nullopt);
    EXPECT_EQ(which((root() / "x").string()), std::nullopt);  // a folder
    EXPECT_EQ(which("x/agent"), std::nullopt);                // relative to the app's folder, not the PATH
    EXPECT_EQ(which(""), std::nullopt);
}

}  // namespace
}  // namespace corvex::acp
