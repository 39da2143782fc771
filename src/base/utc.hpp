// UTC date and time as text, written without allocating, so a fatal-signal
// handler may use it too (and, for everyone else, as a string).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvex::utc {

// The civil date of `days` since 1970-01-01 (proleptic Gregorian).
struct Date {
    std::int64_t year;
    unsigned month;  // 1..12
    unsigned day;    // 1..31
};
Date civil_from_days(std::int64_t days) noexcept;

// Writes "YYYY-MM-DDTHH:MM:SS.ffffffZ" (the year with at least four digits,
// the fraction six digits) and a NUL into `out`; returns the length without
// the NUL. `out` must hold at least 40 bytes.
std::size_t rfc3339(char* out, std::uint64_t seconds, std::uint32_t micros) noexcept;

// The same text as a string: "YYYY-MM-DDTHH:MM:SS.ffffffZ".
std::string rfc3339(std::uint64_t seconds, std::uint32_t micros);

}  // namespace corvex::utc
