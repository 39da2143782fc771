/*
 * Computes a keyed 64-bit SipHash-1-3: one mixing round per 8-byte word, three at the end. Input
 * is packed into words, and a partial word is carried over to the next write, so how the bytes are
 * split between calls does not change the result.
 */
#include "base/siphash.hpp"

namespace corvex::siphash {

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sip_round(std::uint64_t (&v)[4]) {
    v[0] += v[1];
    v[1] = rotl(v[1], 13);
    v[1] ^= v[0];
    v[0] = rotl(v[0], 32);
    v[2] += v[3];
    v[3] = rotl(v[3], 16);
    v[3] ^= v[2];
    v[0] += v[3];
    v[3] = rotl(v[3], 21);
    v[3] ^= v[0];
    v[2] += v[1];
    v[1] = rotl(v[1], 17);
    v[1] ^= v[2];
    v[2] = rotl(v[2], 32);
}

}  // namespace

Hasher13::Hasher13(std::uint64_t k0, std::uint64_t k1)
    : m_v{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL} {}

void Hasher13::compress(std::uint64_t m) {
    m_v[3] ^= m;
    sip_round(m_v);
    m_v[0] ^= m;
}

void Hasher13::write(std::string_view bytes) {
    for (unsigned char c : bytes) {
        // The first byte takes the lowest bits: "ab" on an empty tail gives 0x6261.
        m_tail |= static_cast<std::uint64_t>(c) << (8 * m_ntail);
        if (++m_ntail == 8) {
            compress(m_tail);
            m_tail = 0;
            m_ntail = 0;
        }
    }
    m_length += bytes.size();
}

std::uint64_t Hasher13::finish() const {
    std::uint64_t v[4] = {m_v[0], m_v[1], m_v[2], m_v[3]};
    // The tail holds at most seven bytes, which leaves the top byte for the length modulo 256.
    const std::uint64_t b = (m_length << 56) | m_tail;
    v[3] ^= b;
    sip_round(v);
    v[0] ^= b;
    v[2] ^= 0xff;
    sip_round(v);
    sip_round(v);
    sip_round(v);
    return v[0] ^ v[1] ^ v[2] ^ v[3];
}

std::uint64_t hash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
    Hasher13 h(k0, k1);
    h.write(bytes);
    return h.finish();
}

std::string_view hex16(std::uint64_t value, char (&out)[17]) {
    static constexpr char digits[] = "0123456789abcdef";
    // Filled from the last digit back, so leading zeros stay: 255 gives fourteen zeros, then "ff".
    for (int i = 15; i >= 0; --i) {
        out[i] = digits[value & 0xF];
        value >>= 4;
    }
    out[16] = '\0';
    return std::string_view(out, 16);
}

}  // namespace corvex::siphash
