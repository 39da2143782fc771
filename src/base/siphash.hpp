// SipHash-1-3 (one compression round, three finalisation rounds) as
// published, 64-bit output: the one keyed hash of names that must stay the
// same from build to build (per-session settings files, worktree branches).
#pragma once

#include <cstdint>
#include <string_view>

namespace corvex::siphash {

std::uint64_t hash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

// Incremental form: bytes may come in pieces.
class Hasher13 {
public:
    Hasher13(std::uint64_t k0, std::uint64_t k1);
    void write(std::string_view bytes);
    std::uint64_t finish() const;

private:
    void compress(std::uint64_t m);
    std::uint64_t m_v[4];
    std::uint64_t m_tail = 0;
    unsigned m_ntail = 0;
    std::uint64_t m_length = 0;
};

// 16 lower-case hexadecimal digits, zero-padded.
std::string_view hex16(std::uint64_t value, char (&out)[17]);

}  // namespace corvex::siphash
