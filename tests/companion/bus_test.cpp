/*
 * Checks how the data folder follows from environment variables: an absolute setting wins, while
 * an empty or relative one falls through to the next default.
 */
#include "companion/bus.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"

namespace corvex::bus {
namespace {

class BusDataDirTest : public test::TempHomeTest {};

TEST_F(BusDataDirTest, ChoosesTheFirstAbsoluteSetting) {
    // Clears the variable for the whole test, so a value set on the machine cannot leak in; the
    // inner scopes override it and restore this unset state when they end.
    test::ScopedEnv unset("COR_VEX_DATA_DIR", std::nullopt);
    EXPECT_EQ(data_dir(), data_home() / "cor-vex");
    {
        test::ScopedEnv v("COR_VEX_DATA_DIR", "/srv/cv");
        EXPECT_EQ(data_dir(), "/srv/cv");
    }
    for (const char* ignored : {"", "relative/cv"}) {
        test::ScopedEnv v("COR_VEX_DATA_DIR", ignored);
        EXPECT_EQ(data_dir(), data_home() / "cor-vex") << '"' << ignored << '"';
    }
    {
        test::ScopedEnv x("XDG_DATA_HOME", "relative");
        EXPECT_EQ(data_dir(), home() / ".local/share/cor-vex");
    }
    {
        test::ScopedEnv x("XDG_DATA_HOME", std::nullopt);
        EXPECT_EQ(data_dir(), home() / ".local/share/cor-vex");
        EXPECT_FALSE(std::filesystem::exists(data_dir())) << "looking creates nothing";
    }
}

}  // namespace
}  // namespace corvex::bus
