// Reading simdjson's document tape directly, for the walks that measure a
// parsed value's compact writing in one pass. The layout is simdjson's
// documented one: a word per token with its kind in the top byte; an
// integer's value in the next word; a string's payload the offset of its
// 32-bit length and bytes in the string buffer. Debian pins the version; a
// layout change fails the dump and ACP reader tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include <simdjson.h>

namespace corvex::json_tape {

// Decimal digits of `v`.
inline std::size_t digits(std::uint64_t v) {
    std::size_t n = 1;
    for (std::uint64_t bound = 10; n < 20 && v >= bound; bound *= 10) ++n;
    return n;
}

// A string token's length-prefixed bytes in the string buffer.
inline const std::uint8_t* string_at(const std::uint8_t* strings, std::uint64_t word) {
    return strings + (word & simdjson::internal::JSON_VALUE_MASK);
}
inline std::uint32_t length_at(const std::uint8_t* at) {
    std::uint32_t len;
    std::memcpy(&len, at, sizeof len);
    return len;
}

// The written width of the integer, true, false or null at `tape[i]` and the
// tape words it takes; none for any other kind (a fraction among them).
// `saw_zero` is set for an integer zero, which the text may spell "-0".
struct Scalar {
    std::size_t width;
    std::size_t words;
};
inline std::optional<Scalar> scalar(const std::uint64_t* tape, std::size_t i, bool& saw_zero) {
    switch (static_cast<char>(tape[i] >> 56)) {
    case 'l': {
        std::int64_t v;
        std::memcpy(&v, &tape[i + 1], sizeof v);
        if (v == 0) saw_zero = true;
        return Scalar{v < 0 ? 1 + digits(0 - static_cast<std::uint64_t>(v)) : digits(static_cast<std::uint64_t>(v)),
                      2};
    }
    case 'u': return Scalar{digits(tape[i + 1]), 2};
    case 't':
    case 'n': return Scalar{4, 1};
    case 'f': return Scalar{5, 1};
    default: return std::nullopt;
    }
}

}  // namespace corvex::json_tape
