#include "base/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace corvex::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The value of each byte in `alphabet`, -1 for every other byte.
constexpr std::array<int, 256> make_table(const char* alphabet) {
    std::array<int, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
}
constexpr auto kTable = make_table(kAlphabet);
constexpr auto kUrlTable = make_table(kUrlAlphabet);

}  // namespace

std::string encode(std::string_view bytes) {
    // Sized once and written through a pointer: terminal output passes
    // through here at full speed.
    std::string out((bytes.size() + 2) / 3 * 4, '\0');
    char* o = out.data();
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = (unsigned{in[i]} << 16) | (unsigned{in[i + 1]} << 8) | unsigned{in[i + 2]};
        o[0] = kAlphabet[(v >> 18) & 63];
        o[1] = kAlphabet[(v >> 12) & 63];
        o[2] = kAlphabet[(v >> 6) & 63];
        o[3] = kAlphabet[v & 63];
        o += 4;
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        unsigned v = unsigned{in[i]} << 16;
        o[0] = kAlphabet[(v >> 18) & 63];
        o[1] = kAlphabet[(v >> 12) & 63];
        o[2] = '=';
        o[3] = '=';
    } else if (rest == 2) {
        unsigned v = (unsigned{in[i]} << 16) | (unsigned{in[i + 1]} << 8);
        o[0] = kAlphabet[(v >> 18) & 63];
        o[1] = kAlphabet[(v >> 12) & 63];
        o[2] = kAlphabet[(v >> 6) & 63];
        o[3] = '=';
    }
    return out;
}

Result<std::string> decode(std::string_view text) {
    // Symbols first, so a stray character is named wherever it stands.
    std::size_t pad_start = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '=') {
            if (pad_start == text.size()) pad_start = i;
            continue;
        }
        if (kTable[c] < 0 || pad_start != text.size()) {
            return fail(fmt::format("Invalid symbol {}, offset {}.", c, i));
        }
    }
    const std::size_t symbols = pad_start;
    const std::size_t pads = text.size() - pad_start;
    if (symbols % 4 == 1) return fail("Invalid input length.");
    if (text.size() % 4 != 0 || pads > 2 || (symbols % 4 == 0 && pads != 0) ||
        (symbols % 4 != 0 && symbols % 4 + pads != 4)) {
        return fail("Invalid padding");
    }
    std::string out;
    out.reserve(symbols / 4 * 3 + 2);
    unsigned acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < symbols; ++i) {
        acc = (acc << 6) | static_cast<unsigned>(kTable[static_cast<unsigned char>(text[i])]);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // Left-over bits must be zero, or two texts would decode to the same bytes.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
        return fail(fmt::format("Invalid last symbol {}, offset {}.",
                                static_cast<unsigned char>(text[symbols - 1]), symbols - 1));
    }
    return out;
}

std::string encode_url(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    unsigned acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        acc = (acc << 8) | unsigned{in[i]};
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(kUrlAlphabet[(acc >> bits) & 63]);
        }
    }
    if (bits > 0) out.push_back(kUrlAlphabet[(acc << (6 - bits)) & 63]);
    return out;
}

Result<std::string> decode_url(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (kUrlTable[c] < 0) return fail(fmt::format("Invalid symbol {}, offset {}.", c, i));
    }
    if (text.size() % 4 == 1) return fail("Invalid input length.");
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    unsigned acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        acc = ((acc << 6) | static_cast<unsigned>(kUrlTable[static_cast<unsigned char>(text[i])])) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // As in `decode`: left-over bits that carry nothing must be zero.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
        return fail(fmt::format("Invalid last symbol {}, offset {}.",
                                static_cast<unsigned char>(text.back()), text.size() - 1));
    }
    return out;
}

}  // namespace corvex::base64
