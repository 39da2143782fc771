#include "base/state_file.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fixtures.hpp"

namespace corvex {
namespace {
namespace fs = std::filesystem;

using test::mode_of;

TEST(StateFile, WriteThenReadKeepsKeyOrderAndMode) {
    test::TempDir dir;
    auto path = dir / "doc.json";
    Json doc = Json::object();
    doc["zeta"] = 1;
    doc["alpha"] = "two";
    ::umask(0);
    ASSERT_TRUE(state_file::write_json(path, doc, {.mode = 0600}));
    ::umask(022);
    EXPECT_EQ(mode_of(path), 0600u);
    auto loaded = state_file::read_json(path);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->state, state_file::ReadState::Loaded);
    EXPECT_EQ(loaded->doc->dump(), R"({"zeta":1,"alpha":"two"})");
    // No temporary sibling is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(StateFile, MissingFileIsNotAnError) {
    test::TempDir dir;
    auto loaded = state_file::read_json(dir / "absent.json");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->state, state_file::ReadState::Missing);
}

TEST(StateFile, DamagedFileIsMovedAsideNotOverwritten) {
    test::TempDir dir;
    auto path = dir / "doc.json";
    test::write_file(path, "{ not json");
    auto loaded = state_file::read_json(path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->state, state_file::ReadState::Damaged);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(test::read_file(dir / "doc.json.damaged"), "{ not json");
    EXPECT_EQ(loaded->moved_to, dir / "doc.json.damaged");
}

TEST(StateFile, OversizedFileCountsAsDamaged) {
    test::TempDir dir;
    auto path = dir / "big.json";
    std::string big(100, ' ');
    big += "{}";
    test::write_file(path, big);
    auto loaded = state_file::read_json(path, {.max_bytes = 50});
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->state, state_file::ReadState::Damaged);
}

TEST(StateFile, WriteReplacesASymlinkRatherThanWritingThroughIt) {
    test::TempDir dir;
    test::write_file(dir / "victim", "keep");
    fs::create_symlink(dir / "victim", dir / "doc.json");
    ASSERT_TRUE(state_file::write_atomic(dir / "doc.json", "new"));
    EXPECT_EQ(test::read_file(dir / "victim"), "keep");
    EXPECT_FALSE(fs::is_symlink(dir / "doc.json"));
    EXPECT_EQ(test::read_file(dir / "doc.json"), "new");
}

TEST(StateFile, WriteIntoMissingFolderFailsWithSentence) {
    test::TempDir dir;
    auto st = state_file::write_atomic(dir / "no" / "doc.json", "x");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "Could not save doc.json.");
}

}  // namespace
}  // namespace corvex
