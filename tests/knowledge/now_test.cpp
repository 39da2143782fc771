/*
 * Pins the UTC text of chosen second counts, then checks the live clock's text for shape and a
 * lower bound, since its value changes from run to run.
 */
#include "knowledge/now.hpp"

#include <gtest/gtest.h>

namespace corvex::knowledge {
namespace {

TEST(KnowledgeNow, WritesWholeSecondsInUtc) {
    // A count before the epoch is written as the epoch itself.
    const struct {
        std::int64_t seconds;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {-5, "1970-01-01T00:00:00Z"},
        {951782400, "2000-02-29T00:00:00Z"},
        {1709251199, "2024-02-29T23:59:59Z"},
        {1798761599, "2026-12-31T23:59:59Z"},
        {253402300799, "9999-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(rfc3339_at(c.seconds), c.text) << c.seconds;
}

TEST(KnowledgeNow, NowHasTheFixedShape) {
    const std::string now = now_rfc3339();
    ASSERT_EQ(now.size(), 20u) << now;
    EXPECT_EQ(now[4], '-');
    EXPECT_EQ(now[10], 'T');
    EXPECT_EQ(now.back(), 'Z');
    // Text of equal width sorts in time order, so this compares times.
    EXPECT_GE(now, "2026-01-01T00:00:00Z");
}

}  // namespace
}  // namespace corvex::knowledge
