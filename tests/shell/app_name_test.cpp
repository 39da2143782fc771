#include "shell/app_name.hpp"

#include <gtest/gtest.h>

namespace corvex::app_name {
namespace {

TEST(AppName, RelabelsHideQuitAndAboutWithThePackageName) {
    struct Case {
        const char* text;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"Quit corvex-workspace", "Quit Corvex Code"},
        {"&Quit corvex-workspace", "Quit Corvex Code"},
        {"Hide corvex-&workspace", "Hide Corvex Code"},
        {"About corvex-workspace", "About Corvex Code"},
        {"Quit", std::nullopt},
        {"corvex-workspace", std::nullopt},
        {"Close corvex-workspace", std::nullopt},
        {"Quitcorvex-workspace", std::nullopt},
        {"Quit  corvex-workspace", std::nullopt},
        {"Quit Corvex-Workspace", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(relabelled(c.text), c.expected) << c.text;
}

TEST(AppName, RecognisesTheAppsBinaryNames) {
    EXPECT_TRUE(is_app_binary("corvex-workspace.exe"));
    EXPECT_TRUE(is_app_binary("Corvex Code.EXE"));
    EXPECT_TRUE(is_app_binary("Corvex Code"));
    EXPECT_TRUE(is_app_binary("corvex-workspace"));
    EXPECT_FALSE(is_app_binary("corvex-workspace.Exe"));
    EXPECT_FALSE(is_app_binary("CORVEX-WORKSPACE"));
    EXPECT_FALSE(is_app_binary("corvex-workspace.exe.exe"));
    EXPECT_FALSE(is_app_binary(""));
}

}  // namespace
}  // namespace corvex::app_name
