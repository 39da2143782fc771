// BLAKE3, the plain (unkeyed) hash, written from the published algorithm:
// the 7-round compression function, 1 KiB chunks of 64-byte blocks, and the
// binary tree of chaining values. Portable C++ without SIMD; fast enough for
// the short texts and small files this program hashes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvex::blake3 {

inline constexpr size_t kOutLen = 32;
using Digest = std::array<std::uint8_t, kOutLen>;

// An incremental hasher: any split of the input into `update` calls gives the
// same result as hashing it whole.
class Hasher {
public:
    Hasher();
    void update(std::span<const std::uint8_t> input);
    void update(std::string_view input);
    // Writes `out.size()` bytes of output (any length; the first 32 bytes are
    // the standard digest). The hasher stays usable: finalizing does not change it.
    void finalize(std::span<std::uint8_t> out) const;
    Digest finalize() const;

private:
    struct ChunkState {
        std::array<std::uint32_t, 8> cv;
        std::uint64_t chunk_counter = 0;
        std::array<std::uint8_t, 64> block{};
        std::uint8_t block_len = 0;
        std::uint8_t blocks_compressed = 0;

        size_t len() const { return 64u * blocks_compressed + block_len; }
    };

    void push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks);
    void chunk_update(std::span<const std::uint8_t> input);

    ChunkState m_chunk;
    // At most one chaining value per level of a tree of 2^54 chunks.
    std::array<std::array<std::uint32_t, 8>, 54> m_stack{};
    size_t m_stack_len = 0;
};

// The 32-byte digest of `input`.
Digest hash(std::string_view input);
// The digest as 64 lowercase hexadecimal digits.
std::string hex(const Digest& digest);

}  // namespace corvex::blake3
