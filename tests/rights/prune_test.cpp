/*
 * Checks the removal of unused build folders against real folder trees in a temporary home. The
 * Prune cases create trees with chosen ages, run a pass at a fixed time and compare the returned
 * names with what is left on disk. The Drop cases start from a granted worktree and its build
 * folder, then remove that folder directly or through a shell line written for a host. A separate
 * case covers the parser for "@@build" sections. Some cases put links in the way, and what those
 * point to must survive.
 */
#include "rights/prune.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "rights/builds.hpp"
#include "rights/grant_fixture.hpp"
#include "rights/holder.hpp"
#include "rights/script_run.hpp"
#include "rights/spelling.hpp"
#include "support/fixtures.hpp"

namespace corvex::rights {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::sh;
using test::write_file;

// 30 days of 86,400 s make 2,592,000 s. The limit is exclusive: a folder exactly this old stays,
// and one second more makes it removable.
constexpr std::chrono::seconds kMonth{2'592'000};

// Gives a name of the accepted shape, "proj-" and 16 hex digits. The callers pass only 0-9 and
// a-f, since another letter would no longer form a key.
std::string key(char c) { return "proj-" + std::string(16, c); }

class Prune : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        builds = app_data() / "builds";
        fs::create_directories(builds);
        outside = root() / "outside";
        write_file(outside / "precious", "keep me\n");
        // Each pass is handed this fixed time, so the ages are exact to the second whatever the
        // real clock says.
        now = std::chrono::system_clock::time_point(std::chrono::seconds(2'000'000'000));
    }
    void TearDown() override {
        // The hook outlives the test object, and the lambda set below captures locals by
        // reference, so it has to be cleared before another case runs.
        testing::before_entering({});
        TempHomeTest::TearDown();
    }
    // Sets the modification time of `p` (not followed) to `age` before now.
    void aged(const fs::path& p, std::chrono::seconds age) const {
        const auto t = std::chrono::duration_cast<std::chrono::seconds>((now - age).time_since_epoch()).count();
        struct timespec times[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
    }
    // A build folder with cargo's folders, all `age` old.
    fs::path folder(const std::string& name, std::chrono::seconds age) const {
        const fs::path f = builds / name;
        for (const char* sub : {"cargo-target/debug/deps", "cargo-target/debug/.fingerprint",
                                "cargo-target/release/deps", "cargo-target/release/.fingerprint"})
            fs::create_directories(f / sub);
        write_file(f / "cargo-target" / "debug" / "deps" / "lib.rlib", "x");
        // Ages are set last because creating an entry gives its parent folder the real clock's
        // time. The empty name at the end stands for the build folder itself.
        for (const char* sub : {"cargo-target/debug/deps", "cargo-target/debug/.fingerprint",
                                "cargo-target/release/deps", "cargo-target/release/.fingerprint",
                                "cargo-target/debug", "cargo-target/release", "cargo-target", ""})
            aged(f / sub, age);
        return f;
    }
    std::vector<std::string> prune(const std::set<std::string>& keep = {}, std::size_t max = 256) {
        return prune_builds_at(app_data(), kMonth, max, keep, now);
    }

    fs::path builds, outside;
    std::chrono::system_clock::time_point now;
};

// Only key('2') meets every condition: a real folder, named by a key, not in the keep set, and
// with all its checked times more than a month back.
TEST_F(Prune, OnlyFoldersUnusedForMoreThanThirtyDaysGo) {
    folder(key('1'), kMonth);
    folder(key('2'), kMonth + 1s);
    const fs::path used = folder(key('3'), kMonth + 1s);
    // One recent inner folder keeps the whole tree: the top is a month and a second old, but this
    // one only 10 s.
    aged(used / "cargo-target" / "release" / ".fingerprint", 10s);
    folder(key('4'), kMonth + 1s);
    const fs::path future = folder(key('5'), kMonth + 1s);
    // A negative age puts the time 100 s after now. A time in the future counts as in use.
    aged(future, -100s);
    folder("not-a-key", kMonth + 1s);
    // A name with the prefix and a valid key is a leftover of an earlier removal. It is deleted
    // but not reported in the result, while ".prune-other" holds no key and stays.
    folder(".prune-" + key('6'), kMonth + 1s);
    folder(".prune-other", kMonth + 1s);
    write_file(builds / key('7'), "a file");

    EXPECT_EQ(prune({key('4')}), std::vector<std::string>{key('2')});
    for (char c : {'1', '3', '4', '5', '7'}) EXPECT_TRUE(fs::exists(builds / key(c))) << c;
    EXPECT_FALSE(fs::exists(builds / key('2')));
    // A folder is renamed to this name before it is emptied, so neither name may remain.
    EXPECT_FALSE(fs::exists(builds / (".prune-" + key('2'))));
    EXPECT_FALSE(fs::exists(builds / (".prune-" + key('6'))));
    EXPECT_TRUE(fs::exists(builds / ".prune-other"));
    EXPECT_TRUE(fs::exists(builds / "not-a-key"));
}

TEST_F(Prune, APassJudgesAtMostItsCandidates) {
    for (char c : {'a', 'b', 'c'}) folder(key(c), kMonth + 1s);
    // Three folders are old enough: a limit of 2 removes two, and the next pass finds the
    // remaining one.
    EXPECT_EQ(prune({}, 2).size(), 2u);
    EXPECT_EQ(prune({}, 2).size(), 1u);
}

TEST_F(Prune, LinksAtEveryLevelAreRemovedAsLinksOnly) {
    // A key's name that is a link to an old folder outside is no candidate.
    aged(outside, kMonth * 2);
    fs::create_directory_symlink(outside, builds / key('f'));
    // Inside an old build folder: links in place of cargo-target's folders and files.
    const fs::path old = folder(key('e'), kMonth + 1s);
    fs::remove_all(old / "cargo-target" / "release");
    fs::create_directory_symlink(outside, old / "cargo-target" / "release");
    fs::create_symlink(outside / "precious", old / "cargo-target" / "debug" / "deps" / "p");
    fs::create_directory_symlink(outside, old / "cargo-target" / "debug" / "deps" / "d");
    // Swapping entries gave these folders the real clock's time, so their ages are set again.
    aged(old / "cargo-target" / "debug" / "deps", kMonth + 1s);
    aged(old / "cargo-target", kMonth + 1s);
    aged(old, kMonth + 1s);

    EXPECT_EQ(prune(), std::vector<std::string>{key('e')});
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::is_symlink(builds / key('f')));
    EXPECT_EQ(read_file(outside / "precious"), "keep me\n");

    // "builds" itself a link: nothing is judged.
    fs::rename(builds, root() / "real-builds");
    fs::create_directory_symlink(root() / "real-builds", builds);
    // Created through the link, this folder lands in real-builds and is old enough to go. Only the
    // link in place of "builds" stops the pass.
    folder(key('0'), kMonth + 1s);
    EXPECT_TRUE(prune().empty());
    EXPECT_TRUE(fs::exists(root() / "real-builds" / key('0')));
}

TEST_F(Prune, AFolderSwappedForALinkWhileBeingRemovedTakesOnlyTheLink) {
    const fs::path old = folder(key('d'), kMonth + 1s);
    fs::create_directories(old / "cargo-target" / "debug" / "deps" / "deep");
    aged(old / "cargo-target" / "debug" / "deps", kMonth + 1s);
    aged(old / "cargo-target" / "debug", kMonth + 1s);
    aged(old / "cargo-target", kMonth + 1s);
    aged(old, kMonth + 1s);
    const fs::path aside = builds / (".prune-" + key('d'));
    // The hook gets an entry's name just before the removal descends into it, which allows a swap
    // between finding the folder and opening it. By then the build folder already has its
    // ".prune-" name, hence the path through aside.
    testing::before_entering([&](const std::string& name) {
        if (name != "deep") return;
        const fs::path deep = aside / "cargo-target" / "debug" / "deps" / "deep";
        fs::rename(deep, root() / "moved-away");
        fs::create_directory_symlink(outside, deep);
    });
    EXPECT_EQ(prune(), std::vector<std::string>{key('d')});
    EXPECT_FALSE(fs::exists(aside));
    EXPECT_EQ(read_file(outside / "precious"), "keep me\n");
    EXPECT_TRUE(fs::exists(root() / "moved-away"));
}

TEST(BuildSection, OnlyTheFirstSectionWithTwoAbsoluteFolders) {
    using Pair = std::optional<std::pair<std::string, std::string>>;
    EXPECT_EQ(build_section("@@removed\nb\n@@build\n/t\n/c/.git\n@@build\n/o\n/o\n"), (Pair{{"/t", "/c/.git"}}));
    EXPECT_EQ(build_section("@@build\nC:/t\n/c\n"), Pair());
    EXPECT_EQ(build_section("@@build\n/t\n"), Pair());
    EXPECT_EQ(build_section("x\n@@build"), Pair());
    // The empty line spoils the first section, and the valid second one is not used instead.
    EXPECT_EQ(build_section("@@build\n\n/c\n@@build\n/t\n/c\n"), Pair());
}

class Drop : public test::GrantTest {
protected:
    void SetUp() override {
        GrantTest::SetUp();
        auto grant = local_worktree(proj(), "feat/d", Holder::here("abc1", "A"));
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the cases can rely on
        // wt and build.
        ASSERT_TRUE(grant) << grant.error().message;
        wt = grant->path;
        common = fs::canonical(proj() / ".git").string();
        auto made = local_build_dir(app_data(), wt.string());
        ASSERT_TRUE(made) << made.error().message;
        build = *made;
    }
    fs::path wt, build;
    std::string common;
};

TEST_F(Drop, TheBuildFolderGoesOnlyOnceTheWorktreeIsGone) {
    EXPECT_FALSE(drop_worktree_build(app_data(), wt.string(), common));
    EXPECT_TRUE(fs::exists(build));
    sh("git worktree remove --force '" + wt.string() + "'", proj());
    EXPECT_EQ(drop_worktree_build(app_data(), wt.string(), common), build.filename().string());
    EXPECT_FALSE(fs::exists(build));
    EXPECT_FALSE(drop_worktree_build(app_data(), wt.string(), common));
}

TEST_F(Drop, TheHostLineRemovesOnlyARealFolderOfTheUser) {
    const fs::path app = home() / ".local" / "share" / "cloud-remote";
    fs::create_directories(app);
    const std::string root_expr = "\"$HOME\"/'.local/share/cloud-remote'";
    auto line = remote_build_drop(root_expr, wt.string(), common);
    ASSERT_TRUE(line);
    // Quoting the script as one word keeps the outer shell from expanding $? itself. The exit
    // status comes back as text.
    auto status = [&] { return sh("/bin/bash -c " + sh_word(*line + "; echo $?")); };
    const fs::path host_build = app / ("build-" + build.filename().string());

    // The worktree still stands: nothing happens.
    fs::create_directories(host_build / "cargo-target");
    EXPECT_EQ(status(), "1");
    EXPECT_TRUE(fs::exists(host_build));

    // With the worktree gone, the link is the only reason left for the refusal below.
    sh("git worktree remove --force '" + wt.string() + "'", proj());
    // A link in the build folder's place stays.
    fs::rename(host_build, root() / "hb");
    fs::create_directory_symlink(root() / "hb", host_build);
    EXPECT_EQ(status(), "1");
    EXPECT_TRUE(fs::exists(root() / "hb" / "cargo-target"));
    fs::remove(host_build);
    // No build folder: success, nothing changed.
    EXPECT_EQ(status(), "0");
    fs::rename(root() / "hb", host_build);
    // Status 0 is also the answer when there is no folder, so the next checks are what prove the
    // removal.
    EXPECT_EQ(status(), "0");
    EXPECT_FALSE(fs::exists(host_build));
    EXPECT_FALSE(fs::exists(app / (".prune-build-" + build.filename().string())));

    EXPECT_FALSE(remote_build_drop(root_expr, "relative", common));
}

}  // namespace
}  // namespace corvex::rights
