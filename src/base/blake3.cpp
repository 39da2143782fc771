#include "base/blake3.hpp"

#include <algorithm>
#include <cstring>

namespace corvex::blake3 {

namespace {

constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                              0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::array<size_t, 16> kPermutation = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

constexpr size_t kBlockLen = 64;
constexpr size_t kChunkLen = 1024;

// Domain flags of the compression function.
constexpr std::uint32_t kChunkStart = 1u << 0;
constexpr std::uint32_t kChunkEnd = 1u << 1;
constexpr std::uint32_t kParent = 1u << 2;
constexpr std::uint32_t kRoot = 1u << 3;

using Words16 = std::array<std::uint32_t, 16>;
using Cv = std::array<std::uint32_t, 8>;

constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void g(Words16& s, size_t a, size_t b, size_t c, size_t d, std::uint32_t mx, std::uint32_t my) {
    s[a] = s[a] + s[b] + mx;
    s[d] = rotr(s[d] ^ s[a], 16);
    s[c] = s[c] + s[d];
    s[b] = rotr(s[b] ^ s[c], 12);
    s[a] = s[a] + s[b] + my;
    s[d] = rotr(s[d] ^ s[a], 8);
    s[c] = s[c] + s[d];
    s[b] = rotr(s[b] ^ s[c], 7);
}

void round_fn(Words16& s, const Words16& m) {
    // Columns, then diagonals.
    g(s, 0, 4, 8, 12, m[0], m[1]);
    g(s, 1, 5, 9, 13, m[2], m[3]);
    g(s, 2, 6, 10, 14, m[4], m[5]);
    g(s, 3, 7, 11, 15, m[6], m[7]);
    g(s, 0, 5, 10, 15, m[8], m[9]);
    g(s, 1, 6, 11, 12, m[10], m[11]);
    g(s, 2, 7, 8, 13, m[12], m[13]);
    g(s, 3, 4, 9, 14, m[14], m[15]);
}

Words16 compress(const Cv& cv, const Words16& block, std::uint64_t counter, std::uint32_t block_len,
                 std::uint32_t flags) {
    Words16 s = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
                 kIv[0], kIv[1], kIv[2], kIv[3],
                 static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32),
                 block_len, flags};
    Words16 m = block;
    for (int r = 0; r < 7; ++r) {
        round_fn(s, m);
        if (r == 6) break;
        Words16 permuted;
        for (size_t i = 0; i < 16; ++i) permuted[i] = m[kPermutation[i]];
        m = permuted;
    }
    for (size_t i = 0; i < 8; ++i) {
        s[i] ^= s[i + 8];
        s[i + 8] ^= cv[i];
    }
    return s;
}

Words16 words_le(const std::uint8_t* bytes) {
    Words16 w;
    for (size_t i = 0; i < 16; ++i) {
        const std::uint8_t* p = bytes + 4 * i;
        w[i] = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
               (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    }
    return w;
}

Cv first_eight(const Words16& w) {
    Cv cv;
    std::copy_n(w.begin(), 8, cv.begin());
    return cv;
}

// The inputs of one compression not yet done: either chaining value or root output.
struct Output {
    Cv input_cv;
    Words16 block;
    std::uint64_t counter;
    std::uint32_t block_len;
    std::uint32_t flags;

    Cv chaining_value() const { return first_eight(compress(input_cv, block, counter, block_len, flags)); }

    void root_bytes(std::span<std::uint8_t> out) const {
        std::uint64_t block_counter = 0;
        size_t pos = 0;
        while (pos < out.size()) {
            Words16 w = compress(input_cv, block, block_counter, block_len, flags | kRoot);
            for (size_t i = 0; i < 16 && pos < out.size(); ++i) {
                for (int b = 0; b < 4 && pos < out.size(); ++b) {
                    out[pos++] = static_cast<std::uint8_t>(w[i] >> (8 * b));
                }
            }
            ++block_counter;
        }
    }
};

Output parent_output(const Cv& left, const Cv& right) {
    Words16 block;
    std::copy(left.begin(), left.end(), block.begin());
    std::copy(right.begin(), right.end(), block.begin() + 8);
    return Output{kIv, block, 0, static_cast<std::uint32_t>(kBlockLen), kParent};
}

}  // namespace

Hasher::Hasher() { m_chunk.cv = kIv; }

void Hasher::chunk_update(std::span<const std::uint8_t> input) {
    auto& c = m_chunk;
    while (!input.empty()) {
        // A full block is compressed only once more input arrives: the last
        // block of a chunk must carry the chunk-end flag.
        if (c.block_len == kBlockLen) {
            std::uint32_t flags = c.blocks_compressed == 0 ? kChunkStart : 0u;
            c.cv = first_eight(compress(c.cv, words_le(c.block.data()), c.chunk_counter,
                                        static_cast<std::uint32_t>(kBlockLen), flags));
            ++c.blocks_compressed;
            c.block.fill(0);
            c.block_len = 0;
        }
        size_t take = std::min(kBlockLen - c.block_len, input.size());
        std::memcpy(c.block.data() + c.block_len, input.data(), take);
        c.block_len = static_cast<std::uint8_t>(c.block_len + take);
        input = input.subspan(take);
    }
}

void Hasher::push_chunk_cv(Cv cv, std::uint64_t total_chunks) {
    // Each trailing zero bit of the chunk count completes one subtree.
    while ((total_chunks & 1) == 0) {
        cv = parent_output(m_stack[--m_stack_len], cv).chaining_value();
        total_chunks >>= 1;
    }
    m_stack[m_stack_len++] = cv;
}

void Hasher::update(std::span<const std::uint8_t> input) {
    while (!input.empty()) {
        if (m_chunk.len() == kChunkLen) {
            Output out{m_chunk.cv, words_le(m_chunk.block.data()), m_chunk.chunk_counter,
                       m_chunk.block_len,
                       (m_chunk.blocks_compressed == 0 ? kChunkStart : 0u) | kChunkEnd};
            std::uint64_t total = m_chunk.chunk_counter + 1;
            push_chunk_cv(out.chaining_value(), total);
            m_chunk = ChunkState{};
            m_chunk.cv = kIv;
            m_chunk.chunk_counter = total;
        }
        size_t take = std::min(kChunkLen - m_chunk.len(), input.size());
        chunk_update(input.first(take));
        input = input.subspan(take);
    }
}

void Hasher::update(std::string_view input) {
    update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(input.data()),
                                         input.size()));
}

void Hasher::finalize(std::span<std::uint8_t> out) const {
    Output output{m_chunk.cv, words_le(m_chunk.block.data()), m_chunk.chunk_counter,
                  m_chunk.block_len, (m_chunk.blocks_compressed == 0 ? kChunkStart : 0u) | kChunkEnd};
    for (size_t i = m_stack_len; i > 0; --i) {
        output = parent_output(m_stack[i - 1], output.chaining_value());
    }
    output.root_bytes(out);
}

Digest Hasher::finalize() const {
    Digest d;
    finalize(std::span<std::uint8_t>(d));
    return d;
}

Digest hash(std::string_view input) {
    Hasher h;
    h.update(input);
    return h.finalize();
}

std::string hex(const Digest& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * digest.size());
    for (auto b : digest) {
        s.push_back(kDigits[b >> 4]);
        s.push_back(kDigits[b & 0xF]);
    }
    return s;
}

}  // namespace corvex::blake3
