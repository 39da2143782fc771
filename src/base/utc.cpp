/*
 * Splits a day count into year, month and day with integer arithmetic alone, then prints date and
 * time digit by digit into the caller's buffer. The string form wraps the buffer form.
 */
#include "base/utc.hpp"

namespace corvex::utc {

Date civil_from_days(std::int64_t z) noexcept {
    // Counting from 0000-03-01 puts the leap day at the end of each year.
    z += 719468;
    // An era is 400 years, or 146097 days. Subtracting 146096 first makes the division round down
    // for negative days.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<std::uint64_t>(z - era * 146097);
    const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, so January and February come out as 10 and 11 and belong to
    // the next civil year. Day 0 gives `yoe` 369, `doy` 306 and `mp` 10, hence 1970-01-01.
    const std::uint64_t mp = (5 * doy + 2) / 153;
    const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
    return {y, m, d};
}

namespace {

// Writes `v` with at least `width` digits; returns the new end.
char* digits(char* p, std::uint64_t v, int width) noexcept {
    char tmp[24];
    int n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n < width) tmp[n++] = '0';
    while (n > 0) *p++ = tmp[--n];
    return p;
}

}  // namespace

std::size_t rfc3339(char* out, std::uint64_t seconds, std::uint32_t micros) noexcept {
    const Date date = civil_from_days(static_cast<std::int64_t>(seconds / 86400));
    const std::uint64_t s = seconds % 86400;
    char* p = out;
    p = digits(p, static_cast<std::uint64_t>(date.year), 4);
    *p++ = '-';
    p = digits(p, date.month, 2);
    *p++ = '-';
    p = digits(p, date.day, 2);
    *p++ = 'T';
    p = digits(p, s / 3600, 2);
    *p++ = ':';
    p = digits(p, s / 60 % 60, 2);
    *p++ = ':';
    p = digits(p, s % 60, 2);
    *p++ = '.';
    p = digits(p, micros % 1000000, 6);
    *p++ = 'Z';
    *p = '\0';
    return static_cast<std::size_t>(p - out);
}

std::string rfc3339(std::uint64_t seconds, std::uint32_t micros) {
    char buf[40];
    return std::string(buf, rfc3339(buf, seconds, micros));
}

}  // namespace corvex::utc
