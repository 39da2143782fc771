/*
 * Follows the launch key through its life on a real file: absent, written at launch, offered as a
 * header and as an environment pair, removed at exit. The fixture points the data folder variable
 * into the temporary root, so at_launch and at_exit work there through instance::data_dir(), while
 * write_in is handed a folder directly. The launch state outlasts a single call, so each test
 * whose launch succeeds ends with at_exit. The later tests put links, folders and foreign files in
 * the key's place.
 */
#include "app_state/app_key.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "companion/data_dir.hpp"
#include "support/fixtures.hpp"

namespace corvex::app_key {
namespace {

namespace fs = std::filesystem;

// The length is checked as well as the alphabet, so a trailing newline or an uppercase digit makes
// the text fail.
bool is_key(const std::string& s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class AppKeyTest : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        // companion() is built on root(), so the variable is set only after the base class has set
        // up.
        m_env = std::make_unique<test::ScopedEnv>("COR_VEX_DATA_DIR", companion().string());
    }
    void TearDown() override {
        // Reverse order of SetUp: the override ends before the base class tears down.
        m_env.reset();
        TempHomeTest::TearDown();
    }
    fs::path companion() const { return root() / "companion"; }
    fs::path key_file() const { return companion() / "agents" / "app-launch.key"; }

private:
    std::unique_ptr<test::ScopedEnv> m_env;
};

// The companion folder does not exist yet, and the exit call must not create it as a side effect.
TEST_F(AppKeyTest, NoKeyBeforeLaunch) {
    EXPECT_EQ(launch_env(), std::nullopt);
    EXPECT_EQ(header(), std::nullopt);
    at_exit(instance::data_dir());  // nothing to remove, nothing happens
    EXPECT_FALSE(fs::exists(companion()));
}

TEST_F(AppKeyTest, LaunchWritesA64HexKeyPrivatelyAndOffersIt) {
    at_launch(instance::data_dir());
    std::string text = test::read_file(key_file());
    EXPECT_TRUE(is_key(text)) << text;
    ASSERT_TRUE(header());
    EXPECT_EQ(*header(), (Pair{"x-corvex-app-key", text}));
    EXPECT_EQ(*launch_env(), (Pair{"COR_VEX_APP_KEY", text}));
    struct stat st{};
    ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
    // The mask drops the file type bits and leaves owner read and write only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    at_launch(instance::data_dir());  // once per process
    EXPECT_EQ(test::read_file(key_file()), text);

    at_exit(instance::data_dir());
    EXPECT_FALSE(fs::exists(key_file()));
}

// Unlike a repeated at_launch, each write_in call makes a new key and replaces the file already
// there.
TEST_F(AppKeyTest, ALeftoverKeyIsReplaced) {
    test::write_file(key_file(), "left by a crashed launch");
    auto key = write_in(companion());
    ASSERT_TRUE(key);
    EXPECT_EQ(test::read_file(key_file()), *key);
    auto second = write_in(companion());
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *key);
}

// Exit must not delete by path alone: the file now holds another key, and removing it would take
// that key from the later launch.
TEST_F(AppKeyTest, AKeyReplacedByALaterLaunchStaysAtExit) {
    at_launch(instance::data_dir());
    ASSERT_TRUE(header());
    std::string later(64, 'a');
    fs::remove(key_file());
    test::write_file(key_file(), later);
    at_exit(instance::data_dir());
    EXPECT_EQ(test::read_file(key_file()), later);
}

TEST_F(AppKeyTest, AgentsFolderThatIsALinkGetsNoKey) {
    fs::path elsewhere = root() / "elsewhere";
    test::write_file(elsewhere / "app-launch.key", "not ours");
    fs::create_directories(companion());
    fs::create_symlink(elsewhere, companion() / "agents");
    at_launch(instance::data_dir());
    EXPECT_EQ(launch_env(), std::nullopt);
    EXPECT_EQ(header(), std::nullopt);
    EXPECT_EQ(test::read_file(elsewhere / "app-launch.key"), "not ours") << "nothing removed through the link";
    // A count of 1 is the planted file alone, so a temporary left behind would show too.
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1)
        << "nothing written through the link";
}

TEST_F(AppKeyTest, AFolderOrLinkWithTheKeysNameIsLeftAlone) {
    fs::create_directories(key_file());
    EXPECT_EQ(write_in(companion()), std::nullopt);
    EXPECT_TRUE(fs::is_directory(key_file()));
    // Removes just the empty folder; its parent stays, ready to hold the link made below.
    fs::remove(key_file());

    test::write_file(root() / "target", "target");
    fs::create_symlink(root() / "target", key_file());
    EXPECT_EQ(write_in(companion()), std::nullopt);
    EXPECT_TRUE(fs::is_symlink(key_file()));
    EXPECT_EQ(test::read_file(root() / "target"), "target");
}

// Three levels are missing here: the companion folder, "deeper" and "agents".
TEST_F(AppKeyTest, MissingCompanionFolderIsCreated) {
    ASSERT_FALSE(fs::exists(companion()));
    auto key = write_in(companion() / "deeper");
    ASSERT_TRUE(key);
    EXPECT_EQ(test::read_file(companion() / "deeper" / "agents" / "app-launch.key"), *key);
}

TEST(AppKeyRandom, FillsBuffersAndRefusesOversizedOnes) {
    std::array<std::byte, 32> a{}, b{};
    ASSERT_TRUE(random(a));
    ASSERT_TRUE(random(b));
    // Both buffers start as zeros, so a call that reported success without writing would leave
    // them equal.
    EXPECT_NE(a, b);
    // A span longer than 4294967295 bytes is refused before any byte is touched.
    std::span<std::byte> huge(a.data(), std::size_t{1} << 32);
    EXPECT_FALSE(random(huge));
}

}  // namespace
}  // namespace corvex::app_key
