/*
 * Checks which folder is taken as the companion's data folder. An absolute COR_VEX_DATA_DIR comes
 * first, then a layout.toml in the config folder that says xdg, then whichever folder already
 * holds data, with the legacy one ahead of the XDG ones. With no data anywhere the XDG data folder
 * is the answer. The fixture points the variables into a private home, and each test adds files
 * step by step, so later expectations rest on earlier writes.
 */
#include "companion/data_dir.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"

namespace corvex::instance {
namespace {

namespace fs = std::filesystem;

class CompanionDataDirTest : public test::TempHomeTest {
protected:
    fs::path legacy() const { return home() / ".cor-vex"; }
    fs::path xdg_data() const { return data_home() / "cor-vex"; }
    fs::path xdg_config() const { return config_home() / "cor-vex"; }
    void layout(const std::string& text) const { test::write_file(xdg_config() / "layout.toml", text); }
    void SetUp() override {
        TempHomeTest::SetUp();
        m_env.push_back(std::make_unique<test::ScopedEnv>("COR_VEX_DATA_DIR", std::nullopt));
        m_env.push_back(std::make_unique<test::ScopedEnv>("XDG_CONFIG_HOME", config_home().string()));
        m_env.push_back(std::make_unique<test::ScopedEnv>("XDG_DATA_HOME", data_home().string()));
    }
    // The variables are released one by one from the last, the reverse of how they were set, and
    // before the base class takes down the home they point into.
    void TearDown() override {
        while (!m_env.empty()) m_env.pop_back();
        TempHomeTest::TearDown();
    }
    std::vector<std::unique_ptr<test::ScopedEnv>> m_env;
};

TEST_F(CompanionDataDirTest, TheOverrideIsTrimmedAndBlankOrRelativeValuesAreUnset) {
    EXPECT_EQ(data_dir(), xdg_data());
    {
        test::ScopedEnv v("COR_VEX_DATA_DIR", "  /srv/cv  ");
        EXPECT_EQ(data_dir(), "/srv/cv");
    }
    for (const char* ignored : {"", "   ", "relative/cv"}) {
        test::ScopedEnv v("COR_VEX_DATA_DIR", ignored);
        EXPECT_EQ(data_dir(), xdg_data()) << '"' << ignored << '"';
    }
    {
        // Home is never a relative path, and neither are the XDG bases.
        test::ScopedEnv x("XDG_DATA_HOME", "relative");
        // Blank and relative bases count as unset, so the path falls back to .local/share under
        // the home folder.
        test::ScopedEnv c("XDG_CONFIG_HOME", "   ");
        EXPECT_EQ(data_dir(), home() / ".local/share/cor-vex");
        EXPECT_FALSE(fs::exists(data_dir())) << "looking creates nothing";
    }
}

TEST_F(CompanionDataDirTest, LayoutLines) {
    // Spaces around the key and value, a carriage return and spaces inside double quotes are all
    // tolerated. Single quotes, capitals and a trailing comment are not, and such a line leaves
    // the choice to the data, here the legacy folder.
    const struct {
        const char* text;
        bool xdg;
    } rows[] = {
        {"mode=xdg\n", true},
        {"  mode   =   xdg  \n", true},
        {"mode = \"xdg\"\r\n", true},
        {"title = 1\nmode = \" xdg \"\n", true},
        {"mode = 'xdg'\n", false},
        {"mode = XDG\n", false},
        {"modes = xdg\n", false},
        {"mode = xdg # comment\n", false},
        {"mode = \"xdg\" # comment\n", false},
        {"mode xdg\n", false},
    };
    // Legacy data that only the layout file can outrank.
    test::write_file(legacy() / "stats.json", "{}");
    for (const auto& r : rows) {
        layout(r.text);
        EXPECT_EQ(data_dir(), r.xdg ? xdg_data() : legacy()) << r.text;
    }
}

TEST_F(CompanionDataDirTest, DataDecidesWithoutALayout) {
    EXPECT_EQ(data_dir(), xdg_data()) << "no data anywhere";

    // Empty markers are no data.
    test::write_file(legacy() / "stats.json", "");
    // A marker file without content and a marker folder without entries both count as no data.
    fs::create_directories(legacy() / "sessions");
    EXPECT_FALSE(has_data(legacy()));
    EXPECT_EQ(data_dir(), xdg_data());

    fs::create_directories(xdg_config() / "knowledge/x");
    EXPECT_TRUE(has_data(xdg_config()));
    EXPECT_EQ(data_dir(), xdg_config()) << "only the config folder holds data";
    test::write_file(xdg_data() / "graphs/g", "1");
    EXPECT_EQ(data_dir(), xdg_data()) << "both XDG folders hold data";

    test::write_file(legacy() / "stats.json", "{}");
    EXPECT_EQ(data_dir(), legacy()) << "the legacy folder with data wins";

    // A dangling marker link counts as nothing.
    fs::create_symlink(root() / "missing", xdg_config() / "vectors");
    // Still true because of knowledge/x from above; the dangling link neither adds data nor breaks
    // the look.
    EXPECT_TRUE(has_data(xdg_config()));
    EXPECT_FALSE(has_data(root() / "nowhere"));
}

}  // namespace
}  // namespace corvex::instance
