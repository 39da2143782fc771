/*
 * Checks when an exit is held back: only with unsaved files counted and no exit code given. A held
 * exit first calls the show callback, then sends the count to the editor as an event. The count is
 * global, so the test sets it before each stage and clears it at the end.
 */
#include "code/quit.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/recording_host.hpp"

namespace corvex::code {
namespace {

TEST(ExitGuard, HoldsOnlyAPlainExitWhileFilesAreUnsaved) {
    test::RecordingHost host;
    int shown = 0;
    // Starts at a value other than 0, so the later check cannot pass unless show ran.
    std::size_t events_when_shown = 99;
    const auto show = [&] {
        ++shown;
        events_when_shown = host.events().size();
    };
    UNSAVED.store(0);
    EXPECT_FALSE(exit_guard(host, std::nullopt, show));
    UNSAVED.store(2);
    EXPECT_FALSE(exit_guard(host, 0, show)) << "an exit with a code is never held";
    EXPECT_FALSE(exit_guard(host, 3, show));
    EXPECT_TRUE(host.events().empty());
    EXPECT_EQ(shown, 0);
    EXPECT_TRUE(exit_guard(host, std::nullopt, show));
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(events_when_shown, 0u) << "the window comes to the front before the editor is asked";
    EXPECT_TRUE(exit_guard(host, std::nullopt, show)) << "held again while the count stands";
    auto events = host.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, "code-quit-asked");
    EXPECT_EQ(events[0].second, Json(2));
    EXPECT_EQ(shown, 2);
    UNSAVED.store(0);
}

}  // namespace
}  // namespace corvex::code
