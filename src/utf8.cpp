#include "utf8.hpp"

#include <cstdint>

namespace corvex::utf8 {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `pos`, or 0 with `bad` set to the
// length of the maximal ill-formed subpart there (at least 1).
size_t sequence_at(std::string_view s, size_t pos, size_t& bad) {
    auto byte = [&](size_t i) { return static_cast<std::uint8_t>(s[i]); };
    std::uint8_t b0 = byte(pos);
    bad = 1;
    if (b0 < 0x80) return 1;
    size_t need;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (size_t k = 1; k < need; ++k) {
        if (pos + k >= s.size()) {
            bad = k;
            return 0;
        }
        std::uint8_t b = byte(pos + k);
        bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) {
            bad = k;
            return 0;
        }
    }
    return need;
}

}  // namespace

bool valid(std::string_view bytes) {
    size_t pos = 0, bad = 0;
    while (pos < bytes.size()) {
        size_t n = sequence_at(bytes, pos, bad);
        if (n == 0) return false;
        pos += n;
    }
    return true;
}

std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t pos = 0, bad = 0;
    while (pos < bytes.size()) {
        size_t n = sequence_at(bytes, pos, bad);
        if (n == 0) {
            out.append(kReplacement);
            pos += bad;
        } else {
            out.append(bytes.substr(pos, n));
            pos += n;
        }
    }
    return out;
}

}  // namespace corvex::utf8
