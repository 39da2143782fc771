/*
 * Tests the folders made for sessions and builds, and the names and checks they depend on. Session
 * ids and paths are turned into folder names, folders are created private to the user, and links
 * in places where a real folder is expected are refused. local_build_dir joins these parts: it
 * finds the git worktree of a path, derives a key, makes the build folder and scans its cargo
 * target for links. The key and config line tests work on plain strings, the others on a temporary
 * home.
 */
#include "rights/folders.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "base/blake3.hpp"
#include "rights/builds.hpp"
#include "support/fixtures.hpp"

namespace corvex::rights {
namespace {

using namespace std::chrono_literals;

// data() is just a path here; the calls under test create it, which lets a test check that a
// refusal creates nothing.
class SessionFolders : public test::TempHomeTest {
protected:
    fs::path data() const { return root() / "data"; }
};

TEST_F(SessionFolders, PrivateFoldersOfAValidSessionOnly) {
    // With umask 022 a folder made with default permissions would be 0755, so the 0700 below must
    // come from an explicit mode. The old mask is put back before the assertions, which may leave
    // the test early.
    const mode_t old = ::umask(022);
    auto rights_dir = session_dir(data(), "AB-12");
    auto work = work_dirs(data(), "AB-12");
    ::umask(old);
    ASSERT_TRUE(rights_dir) << rights_dir.error().message;
    ASSERT_TRUE(work) << work.error().message;
    EXPECT_EQ(*rights_dir, data() / "rights" / "AB-12");
    EXPECT_EQ(work->first, data() / "session-folders" / "AB-12" / "sandbox");
    EXPECT_EQ(work->second, data() / "session-folders" / "AB-12" / "review");
    for (const auto& p : {data() / "rights", *rights_dir, data() / "session-folders", work->first, work->second})
        EXPECT_EQ(test::mode_of(p) & 0777, 0700u) << p;
    EXPECT_TRUE(session_dir(data(), "AB-12"));  // there already: accepted

    // Starting from no data folder lets the last check show that a refused id leaves nothing on
    // disk.
    fs::remove_all(data());
    // The 65 letters fail by length alone. The short x has no separator either, yet is refused,
    // unlike AB-12 with its hex digits and dash.
    for (std::string bad : {std::string(65, 'a'), std::string("a/b"), std::string(".."), std::string("x")}) {
        EXPECT_EQ(session_dir(data(), bad).error().message, "invalid session id") << bad;
        EXPECT_EQ(work_dirs(data(), bad).error().message, "invalid session id") << bad;
    }
    EXPECT_FALSE(fs::exists(data()));
}

TEST_F(SessionFolders, ScratchFoldersOfClaudeCode) {
    // Both spellings of the temporary folder give one result, and the project's closing slash is
    // dropped before its other slashes become dashes.
    EXPECT_EQ(scratch_dirs({"/tmp", "/tmp/"}, 1000, "/home/me/app/", "ab-12"),
              std::vector<std::string>{"/tmp/claude-1000/-home-me-app/ab-12"});
    // Blanks around a root are trimmed. In the project path the colon and the slash after it
    // become a dash each, hence C--work.
    EXPECT_EQ(scratch_dirs({" /tmp ", "/var/tmp"}, 0, "C:/work/my app", "AB"),
              (std::vector<std::string>{"/tmp/claude-0/C--work-my-app/AB", "/var/tmp/claude-0/C--work-my-app/AB"}));
    EXPECT_EQ(scratch_dirs({"/tmp", "C:\\Temp"}, 0, "/w", "ab"), std::vector<std::string>{"/tmp/claude-0/-w/ab"});
    // One letter outside the hex digits, the g, is enough to get no folders; so is an empty id.
    EXPECT_TRUE(scratch_dirs({"/tmp", "/tmp"}, 0, "/w", "abg").empty());
    EXPECT_TRUE(scratch_dirs({"/tmp", "/tmp"}, 0, "/w", "").empty());
    // The accented letter takes two bytes in UTF-8 but gives one dash; the second dash comes from
    // the slash after it.
    EXPECT_EQ(slug("/home/m\u00e9/x"), "-home-m--x");
}

TEST_F(SessionFolders, TheJailMakesOnlyRealFolders) {
    fs::create_directories(root() / "jail");
    fs::create_directories(root() / "elsewhere");
    auto made = jail::child(root() / "jail", "a");
    ASSERT_TRUE(made);
    EXPECT_EQ(test::mode_of(*made) & 0777, 0700u);
    EXPECT_TRUE(jail::child(root() / "jail", "a"));
    // The link leads to a real folder and is refused all the same: what counts is the entry
    // itself, not where it points.
    fs::create_directory_symlink(root() / "elsewhere", root() / "jail" / "link");
    test::write_file(root() / "jail" / "file", "x");
    EXPECT_EQ(jail::child(root() / "jail", "link").error().message, "link is not a plain folder");
    EXPECT_EQ(jail::child(root() / "jail", "file").error().message, "file is not a plain folder");
    // A missing parent is an error and is not created on the way.
    EXPECT_TRUE(jail::child(root() / "missing", "x").error().message.starts_with("x: No such file"));
    EXPECT_TRUE(jail::reparse(root() / "jail" / "link"));
    EXPECT_FALSE(jail::reparse(*made));
    EXPECT_FALSE(jail::reparse(root() / "none"));

    // The folder is aged by two days first, so the one hour bound below can hold only if touch
    // renewed the time.
    fs::last_write_time(*made, fs::file_time_type::clock::now() - 48h);
    jail::touch(*made);
    EXPECT_LT(fs::file_time_type::clock::now() - fs::last_write_time(*made), 1h);
}

// Depth counts from the target's own entries as zero: top is at 0, debug/near at 1, and deeper/far
// at 3, beyond the limit of 2.
TEST_F(SessionFolders, LinksAreLookedForTwoLevelsDown) {
    const fs::path t = root() / "target";
    fs::create_directories(t / "debug" / "deps" / "deeper");
    EXPECT_TRUE(no_links_below(t, 2));
    fs::create_symlink("/etc", t / "debug" / "deps" / "deeper" / "far");
    EXPECT_TRUE(no_links_below(t, 2));  // three levels down: not looked at
    fs::create_symlink("/etc", t / "debug" / "near");
    EXPECT_EQ(no_links_below(t, 2).error().message,
              "the project's cargo target holds a link (" + (t / "debug" / "near").string() + ")");
    // With near gone and far out of reach, the next refusal can come only from top. A folder that
    // cannot be listed, as the missing one, is refused too.
    fs::remove(t / "debug" / "near");
    fs::create_symlink("/etc", t / "top");
    EXPECT_FALSE(no_links_below(t, 2));
    EXPECT_FALSE(no_links_below(root() / "missing", 2));
}

// A key is a readable name, a dash and the first 16 hex digits of a BLAKE3 hash of the path. The
// name comes from the folder holding .git, or from the last part without its .git ending.
TEST(BuildKeys, NamesAndDigits) {
    auto digits = [](std::string_view text) { return blake3::hex(blake3::hash(text)).substr(0, 16); };
    const auto app = build_key("C:/Users/Me/src/App/.git");
    ASSERT_TRUE(app);
    // Paths with a drive letter are lowered and get forward slashes before hashing, so both
    // Windows spellings share a key. The case of /x/My App.git is kept.
    EXPECT_EQ(*app, "app-" + digits("c:/users/me/src/app/.git"));
    EXPECT_EQ(build_key("c:\\users\\me\\src\\app\\.git\\"), app);
    EXPECT_EQ(build_key("/x/My App.git"), "My-App-" + digits("/x/My App.git"));
    EXPECT_EQ(build_key("/x/.hidden")->substr(0, 7), "hidden-");
    // When no usable characters remain for the name, project takes its place; the hash still tells
    // such paths apart.
    EXPECT_EQ(build_key("/x/---")->substr(0, 8), "project-");
    EXPECT_EQ(build_key("/.git")->substr(0, 8), "project-");
    // The name is cut to 40 characters, so the longest key has 40 + 1 + 16 = 57.
    EXPECT_EQ(build_key("/x/" + std::string(60, 'n'))->size(), 40u + 1 + 16);
    for (const char* none : {"/", "relative/x", "/a/../b", "", "/a\nb", "/a/.."}) EXPECT_FALSE(build_key(none)) << none;

    const auto w1 = worktree_build_key("/r/app/.git", "/r/app");
    // Two worktrees of one repository share the git folder, so the worktree path must enter the
    // hash to keep their builds apart.
    const auto w2 = worktree_build_key("/r/app/.git", "/r/app-wt");
    ASSERT_TRUE(w1 && w2);
    EXPECT_EQ(w1->substr(0, 4), "app-");
    EXPECT_NE(*w1, *w2);
    EXPECT_EQ(worktree_build_key("/r/app/.git", "/r/app/"), w1);
    EXPECT_EQ(worktree_build_key("C:/R/.git", "C:/R/Wt"), worktree_build_key("C:/R/.git", "c:/r/wt"));
    EXPECT_FALSE(worktree_build_key("/r/app/.git", "rel"));

    EXPECT_TRUE(build_key_shaped(*w1));
    EXPECT_TRUE(build_key_shaped("app-0123456789ABCDEF"));
    // In turn: a leading dash, a leading dot, 15 digits, a letter that is no hex digit, a space in
    // the name, and no name at all.
    for (const char* bad : {"-app-0123456789abcdef", ".app-0123456789abcdef", "app-0123456789abcde",
                            "app-0123456789abcdeg", "my app-0123456789abcdef", "0123456789abcdef"})
        EXPECT_FALSE(build_key_shaped(bad)) << bad;
}

// A line is judged by itself, without its section, so a bare target-dir counts under whatever
// heading it stands. Quoted, dotted and inline table forms count as well; a longer key with the
// same beginning does not.
TEST(CargoConfig, LinesThatSetTheTargetFolder) {
    const std::pair<std::string, bool> lines[] = {
        {"target-dir = \"x\"", true},
        {"  target-dir=\"x\"\r", true},
        {"build.target-dir = \"x\"", true},
        {"\"target-dir\" = \"x\"", true},
        {"build = { jobs = 2, target-dir = \"x\" }", true},
        {"build = {'target-dir'= \"x\"}", true},
        {"# target-dir = \"x\"", false},
        {"target-directory = \"x\"", false},
        {"jobs = 2", false},
        {"", false},
    };
    for (const auto& [line, sets] : lines) EXPECT_EQ(config_line_sets(line, "target-dir"), sets) << line;
}

class CargoHome : public test::TempHomeTest {};

TEST_F(CargoHome, ConfigurationFilesFromTheProjectUpAndTheCargoHome) {
    const fs::path project = root() / "a" / "b" / "project";
    fs::create_directories(project);
    EXPECT_FALSE(target_dir_configured(project, root() / "cargo"));
    // The file sits two folders above the project, so the search has to climb. No cargo home is
    // given in the check below.
    test::write_file(root() / "a" / ".cargo" / "config", "[build]\ntarget-dir = \"/t\"\n");
    EXPECT_TRUE(target_dir_configured(project, std::nullopt));
    fs::remove_all(root() / "a" / ".cargo");
    test::write_file(root() / "cargo" / "config.toml", "[build]\n# target-dir = \"/t\"\n");
    EXPECT_FALSE(target_dir_configured(project, root() / "cargo"));
    // The config.toml written before stays beside this file, so a setting in either one must be
    // noticed.
    test::write_file(root() / "cargo" / "config", "[build]\ntarget-dir = \"/t\"\n");
    EXPECT_TRUE(target_dir_configured(project, root() / "cargo"));

    // Stands in for the environment. The map is captured by value because the returned lambda
    // outlives the parameter, and a variable set to nothing stays distinct from an unset one.
    auto lookup = [](std::map<std::string, std::string> vars) {
        return [vars](std::string_view name) -> std::optional<std::string> {
            auto it = vars.find(std::string(name));
            if (it == vars.end()) return std::nullopt;
            return it->second;
        };
    };
    EXPECT_EQ(cargo_home(lookup({{"CARGO_HOME", "/c"}, {"HOME", "/h"}})), fs::path("/c"));
    // An empty CARGO_HOME counts as unset and falls back to HOME; a relative HOME gives no folder
    // at all.
    EXPECT_EQ(cargo_home(lookup({{"CARGO_HOME", ""}, {"HOME", "/h"}})), fs::path("/h/.cargo"));
    EXPECT_EQ(cargo_home(lookup({{"HOME", "rel"}})), std::nullopt);
}

class LocalBuildDir : public test::TempHomeTest {
protected:
    fs::path data() const { return root() / "data"; }
};

TEST_F(LocalBuildDir, OneFolderPerWorktreeMadePrivateAndKept) {
    test::GitRepo repo(root() / "app");
    repo.commit_file("a", "a");
    fs::create_directories(repo.path() / "sub");
    // Asking from a subfolder must lead to the worktree's top, so a build started there shares the
    // folder of one started at the top.
    auto made = local_build_dir(data(), (repo.path() / "sub").string());
    ASSERT_TRUE(made) << made.error().message;
    const std::string key = made->filename().string();
    EXPECT_TRUE(build_key_shaped(key));
    EXPECT_EQ(key.substr(0, 4), "app-");
    EXPECT_EQ(made->parent_path(), fs::canonical(data()) / "builds");
    for (const auto& p : {data() / "builds", *made, *made / "cargo-target"}) EXPECT_EQ(test::mode_of(p) & 0777, 0700u);
    EXPECT_EQ(local_build_dir(data(), repo.path().string()).value(), *made);  // the worktree's top: the same key

    repo.git({"worktree", "add", "-q", "-b", "side", (root() / "app-wt").string()});
    auto other = local_build_dir(data(), (root() / "app-wt").string());
    ASSERT_TRUE(other) << other.error().message;
    EXPECT_NE(*other, *made);
    EXPECT_EQ(other->filename().string().substr(0, 4), "app-");

    fs::create_directories(*made / "cargo-target" / "debug");
    // The folder exists by now, so this shows that the link scan also runs when a build folder is
    // reused.
    fs::create_symlink("/etc", *made / "cargo-target" / "debug" / "j");
    EXPECT_EQ(local_build_dir(data(), repo.path().string()).error().message,
              "the project's cargo target holds a link (" + (*made / "cargo-target" / "debug" / "j").string() + ")");
}

TEST_F(LocalBuildDir, RefusalsOfFoldersThatCannotHaveOne) {
    fs::create_directories(root() / "plain");
    EXPECT_EQ(local_build_dir(data(), (root() / "plain").string()).error().message, "not a git repository");
    EXPECT_EQ(local_build_dir(data(), (root() / "missing").string()).error().message, "not a git repository");
    // A worktree inside the build folders.
    test::GitRepo inside(data() / "builds" / "nested");
    EXPECT_EQ(local_build_dir(data(), inside.path().string()).error().message,
              "the project's build folder would overlap the worktree");
    // The reverse overlap: here the data folder lies inside the worktree, which would put the
    // build folder among the project's files.
    test::GitRepo host(root() / "holder");
    EXPECT_EQ(local_build_dir(host.path() / "data", host.path().string()).error().message,
              "the project's build folder would overlap the worktree");
}

}  // namespace
}  // namespace corvex::rights
