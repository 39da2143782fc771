/*
 * Mixes the bytes into a wrapping 64-bit state and spells it in hexadecimal.
 */
#include "base/hash.hpp"

#include <cstdint>

namespace corvex {

std::string hash(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(16, '0');
    // The lowest nibble goes last: 0x2f puts 'f' at 15, '2' at 14.
    for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<std::size_t>(i)] = kDigits[h & 0xf];
    return out;
}

}  // namespace corvex
