/*
 * Runs the code that leaves a small marker file in the companion's folder, against real files
 * under a temporary root. Most tests call `ensure` directly and check both its outcome and what is
 * on disk afterwards: written, already present, not applicable, or an error that leaves a foreign
 * entry alone. The last one goes through `at_start`, which finds the companion by itself and
 * writes from a thread, so its result has to be waited for.
 */
#include "app/app_presence.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/fixtures.hpp"

namespace corvex::app_presence {
namespace {

namespace fs = std::filesystem;

class AppPresenceTest : public test::TempHomeTest {
protected:
    fs::path companion() const { return root() / "companion"; }
    fs::path marker() const { return companion() / "app" / "corvex-code.json"; }
    // Counts whatever lies beside the marker too, so a leftover temporary file makes it 2.
    int app_entries() const {
        return static_cast<int>(std::distance(fs::directory_iterator(companion() / "app"), fs::directory_iterator()));
    }
};

TEST_F(AppPresenceTest, NothingWithoutTheCompanionOrItsFolder) {
    auto r = ensure(Companion::Missing, root());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, Outcome::NotApplicable);
    EXPECT_FALSE(fs::exists(root() / "app"));

    // Now the companion is found but its folder is absent, the other half of the condition.
    r = ensure(Companion::Found, companion());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, Outcome::NotApplicable);
    EXPECT_FALSE(fs::exists(companion())) << "the marker never creates the companion's folder";
}

TEST_F(AppPresenceTest, WritesAppFolderAndExactMarker) {
    fs::create_directories(companion());
    auto r = ensure(Companion::Found, companion());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, Outcome::Written);
    // Spelled out instead of using MARKER, so a change to the constant, even of its final newline,
    // fails here.
    EXPECT_EQ(test::read_file(marker()), "{\"schema\":\"corvex.app-presence/v1\",\"app\":\"corvex-code\"}\n");
    EXPECT_EQ(app_entries(), 1) << "no temporary file remains";
}

TEST_F(AppPresenceTest, APresentMarkerIsNotTouched) {
    fs::create_directories(companion());
    ASSERT_TRUE(ensure(Companion::Found, companion()));
    struct stat before{}, after{};
    ASSERT_EQ(::stat(marker().c_str(), &before), 0);
    auto r = ensure(Companion::Found, companion());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, Outcome::Present);
    ASSERT_EQ(::stat(marker().c_str(), &after), 0);
    // A replacement by rename would give a new inode, a rewrite in place a new modification time;
    // together they rule out both.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST_F(AppPresenceTest, OtherContentIsReplacedByRename) {
    // Equal length with other content catches a check that compares sizes only; the other two are
    // shorter and longer than the marker.
    std::string same_length(MARKER.size(), 'x');
    for (const std::string& old : {same_length, std::string("short"), std::string(500, 'y')}) {
        test::write_file(marker(), old);
        auto r = ensure(Companion::Found, companion());
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, Outcome::Written);
        EXPECT_EQ(test::read_file(marker()), MARKER);
        EXPECT_EQ(app_entries(), 1);
    }
}

TEST_F(AppPresenceTest, LinksAndFoldersThatAreNotOursStay) {
    fs::create_directories(companion() / "app");
    test::write_file(root() / "target.json", "target");
    fs::create_symlink(root() / "target.json", marker());
    auto r = ensure(Companion::Found, companion());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, marker().string() + ": a link, not the marker; left as it is");
    // Writing through the link would have changed this file.
    EXPECT_EQ(test::read_file(root() / "target.json"), "target");
    // Removes the link itself, not its target, and frees the name for the folder below.
    fs::remove(marker());

    fs::create_directories(marker());
    r = ensure(Companion::Found, companion());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, marker().string() + ": not a file; left as it is");
    EXPECT_TRUE(fs::is_directory(marker()));
}

TEST_F(AppPresenceTest, AnAppFolderThatIsALinkIsLeftAlone) {
    fs::create_directories(companion());
    fs::create_directories(root() / "real-app");
    fs::create_symlink(root() / "real-app", companion() / "app");
    auto r = ensure(Companion::Found, companion());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, (companion() / "app").string() + ": a link, not a folder; left as it is");
    // Still empty, so nothing was written through the link.
    EXPECT_TRUE(fs::is_empty(root() / "real-app"));

    fs::remove(companion() / "app");
    test::write_file(companion() / "app", "a file");
    r = ensure(Companion::Found, companion());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, (companion() / "app").string() + ": not a folder; left as it is");
}

TEST_F(AppPresenceTest, TheStartThreadWritesWhenTheCompanionIsOnThePath) {
    fake_program("cor-vex", "#!/bin/sh\nexit 0\n");
    fs::create_directories(companion());
    // Set before `at_start` and kept until the wait ends, since the thread may look it up at any
    // moment between.
    test::ScopedEnv env("COR_VEX_DATA_DIR", companion().string());
    ASSERT_TRUE(at_start());
    EXPECT_TRUE(test::eventually([&] { return test::read_file(marker()) == MARKER; })) << test::read_file(marker());
}

}  // namespace
}  // namespace corvex::app_presence
