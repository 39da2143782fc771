/*
 * Checks that `rfc3339` writes seconds and microseconds since 1970 as UTC text with six fraction
 * digits, on a leap day and past the year 9999 too.
 */
#include "base/utc.hpp"

#include <gtest/gtest.h>

namespace corvex::utc {
namespace {

TEST(BusTime, Rfc3339) {
    const struct {
        std::uint64_t seconds;
        std::uint32_t micros;
        const char* text;
    } rows[] = {
        {0, 0, "1970-01-01T00:00:00.000000Z"},
        {951'782'400, 5, "2000-02-29T00:00:00.000005Z"},
        {1'700'000'000, 123'456, "2023-11-14T22:13:20.123456Z"},
        {253'402'300'800, 0, "10000-01-01T00:00:00.000000Z"},
    };
    for (const auto& r : rows) EXPECT_EQ(rfc3339(r.seconds, r.micros), r.text);
}

}  // namespace
}  // namespace corvex::utc
