#include "base/blake3.hpp"

#include <gtest/gtest.h>

#include "platform/off_main.hpp"
#include "support/fixtures.hpp"

namespace corvex {
namespace {

using namespace std::chrono_literals;

// The input pattern of the published test vectors: byte i is i mod 251, so
// every block and chunk differs from its neighbours.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
    return s;
}

// Hex output of the installed b3sum for `input`, `length` bytes long.
std::string reference(const test::TempDir& dir, const std::string& input, size_t length = 32) {
    auto file = dir / "input.bin";
    test::write_file(file, input);
    auto r = off_main::output_within(
        process::Command("b3sum", {"--no-names", "--length", std::to_string(length), file.string()}),
        30s);
    EXPECT_TRUE(r && r->status.success()) << (r ? r->err : r.error().message);
    if (!r) return {};
    std::string out = r->out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    for (auto b : bytes) {
        s.push_back(kDigits[b >> 4]);
        s.push_back(kDigits[b & 0xF]);
    }
    return s;
}

TEST(Blake3, MatchesB3sumAcrossBlockAndChunkBoundaries) {
    test::TempDir dir;
    // Empty, short, one block edge, one chunk edge, two and three chunks (odd
    // subtree shapes) and a 100-chunk tree.
    for (size_t n : {0u, 1u, 3u, 63u, 64u, 65u, 1023u, 1024u, 1025u, 2048u, 2049u, 3072u, 3073u,
                     8192u, 31745u, 102400u}) {
        std::string input = pattern(n);
        EXPECT_EQ(blake3::hex(blake3::hash(input)), reference(dir, input)) << "length " << n;
    }
}

TEST(Blake3, TextInputMatchesB3sum) {
    test::TempDir dir;
    std::string text = "default:/home/someone/.local/share/cor-vex";
    EXPECT_EQ(blake3::hex(blake3::hash(text)), reference(dir, text));
}

TEST(Blake3, SplitUpdatesGiveTheSameDigest) {
    std::string input = pattern(5000);
    auto whole = blake3::hash(input);
    for (size_t step : {1u, 7u, 64u, 100u, 1024u, 1500u}) {
        blake3::Hasher h;
        for (size_t pos = 0; pos < input.size(); pos += step)
            h.update(std::string_view(input).substr(pos, step));
        EXPECT_EQ(h.finalize(), whole) << "step " << step;
    }
}

TEST(Blake3, ExtendedOutputMatchesB3sum) {
    test::TempDir dir;
    for (size_t n : {0u, 1025u}) {
        std::string input = pattern(n);
        blake3::Hasher h;
        h.update(input);
        std::vector<std::uint8_t> out(131);  // more than two output blocks
        h.finalize(out);
        EXPECT_EQ(to_hex(out), reference(dir, input, out.size())) << "length " << n;
    }
}

}  // namespace
}  // namespace corvex
