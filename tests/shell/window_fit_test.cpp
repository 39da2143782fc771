/*
 * Runs a table of window sizes through fitted_inner_size and compares each result, including the
 * cases where no new size is expected.
 */
#include "shell/window_fit.hpp"

#include <gtest/gtest.h>

namespace corvex::window_fit {
namespace {

struct Case {
    const char* what;
    Size work_area, inner, outer;
    // Empty both when the window already fits and when the frame leaves no room, as with 39 - 39 =
    // 0 high.
    std::optional<Size> expected;
};

TEST(WindowFit, ShrinksOnlyWhatDoesNotFit) {
    // The frame is outer minus inner: 1416x939 less 1400x900 is 16x39, so a 1366x728 work area
    // leaves 1350x689.
    const Case cases[] = {
        {"too big both ways: shrunk to the room", {1366, 728}, {1400, 900}, {1416, 939}, Size{1350, 689}},
        {"fits: left alone", {1366, 728}, {800, 600}, {816, 639}, std::nullopt},
        {"exactly the room: fits", {1366, 728}, {1350, 689}, {1366, 728}, std::nullopt},
        {"only too wide: height kept", {1000, 2000}, {1400, 900}, {1400, 900}, Size{1000, 900}},
        {"only too tall: width kept", {2000, 700}, {1400, 900}, {1400, 900}, Size{1400, 700}},
        {"work area narrower than the frame", {10, 728}, {1400, 900}, {1416, 939}, std::nullopt},
        {"work area as tall as the frame", {1366, 39}, {1400, 900}, {1416, 939}, std::nullopt},
        {"outer smaller than inner counts as no frame", {1000, 700}, {1200, 800}, {1100, 700}, Size{1000, 700}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fitted_inner_size(c.work_area, c.inner, c.outer), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace corvex::window_fit
