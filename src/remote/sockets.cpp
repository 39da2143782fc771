#include "remote/sockets.hpp"

#include <fmt/format.h>

namespace corvex::remote {
namespace {

constexpr std::uint64_t sip_rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
    std::uint64_t v0 = 0x736f6d6570736575ULL;
    std::uint64_t v1 = 0x646f72616e646f6dULL;
    std::uint64_t v2 = 0x6c7967656e657261ULL;
    std::uint64_t v3 = 0x7465646279746573ULL;

    void round() {
        v0 += v1;
        v1 = sip_rotl(v1, 13);
        v1 ^= v0;
        v0 = sip_rotl(v0, 32);
        v2 += v3;
        v3 = sip_rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = sip_rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = sip_rotl(v1, 17);
        v1 ^= v2;
        v2 = sip_rotl(v2, 32);
    }
    void absorb(std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

bool sockets_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::uint64_t siphash13(std::string_view bytes) {
    SipState s;  // keys zero: the initial words are the constants alone
    const std::size_t whole = bytes.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8) {
        std::uint64_t m = 0;
        for (int b = 7; b >= 0; --b) m = (m << 8) | static_cast<unsigned char>(bytes[i + static_cast<std::size_t>(b)]);
        s.absorb(m);
    }
    std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xff) << 56;
    for (std::size_t i = whole; i < bytes.size(); ++i) {
        last |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * (i - whole));
    }
    s.absorb(last);
    s.v2 ^= 0xff;
    for (int i = 0; i < 3; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string control_name(std::string_view alias) {
    std::string bytes(alias);
    bytes.push_back('\xff');
    return fmt::format("cm-{:08x}", static_cast<std::uint32_t>(siphash13(bytes) & 0xffffffffu));
}

std::filesystem::path socket_dir(const std::filesystem::path& data_folder, const std::filesystem::path& home) {
    if (!data_folder.empty()) {
        const auto dir = data_folder / "ssh";
        const std::string text = dir.string();
        const bool blank = std::any_of(text.begin(), text.end(), sockets_blank);
        // "cm-" and eight digits: 11 bytes.
        if (!blank && text.size() + 11 + 18 <= 100) return dir;
    }
    return home / ".ssh" / "cloud-cm";
}

}  // namespace corvex::remote
