/*
 * Checks that exit_guard holds an exit without a code while UNSAVED is above zero, and then sends
 * one event carrying that count.
 */
#include "app/code.hpp"

#include <gtest/gtest.h>

#include "support/recording_host.hpp"

namespace corvex::code {
namespace {

TEST(ExitGuard, HoldsOnlyAPlainExitWhileFilesAreUnsaved) {
    test::RecordingHost host;
    UNSAVED.store(0);
    EXPECT_FALSE(exit_guard(host, std::nullopt));
    UNSAVED.store(2);
    EXPECT_FALSE(exit_guard(host, 0)) << "an exit with a code is never held";
    EXPECT_FALSE(exit_guard(host, 3));
    // The three exits let through sent nothing, so the single event below belongs to the held one.
    EXPECT_TRUE(host.events().empty());
    EXPECT_TRUE(exit_guard(host, std::nullopt));
    auto events = host.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "code-quit-asked");
    EXPECT_EQ(events[0].second, Json(2));
}

}  // namespace
}  // namespace corvex::code
