/*
 * Converts possibly ill-formed UTF-8 into checked UTF-8, UTF-16 units or UTF-16 bytes. The
 * conversions share one decoder, `next_code_point`, which moves the caller's index forward by at
 * least one byte per call, so the loops over it end on any input. Its `ok` flag matters only to
 * the validity check; the others simply take the U+FFFD it returns.
 */
#include "win_util.hpp"

#include <cstdint>

namespace corvex::win_util {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `i`; on an invalid sequence gives U+FFFD and
// advances past the longest invalid prefix (at least one byte), as the
// WHATWG and Unicode "maximal subpart" rule does.
char32_t next_code_point(std::string_view s, size_t& i, bool& ok) {
    const auto byte = [&](size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t b0 = byte(i);
    ok = true;
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    size_t need;
    char32_t cp;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 could start only overlong forms and F5 to FF only values above U+10FFFF, so they
    // fall to the last branch, as stray continuation bytes do.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        ok = false;
        ++i;
        return kReplacement;
    }
    size_t k = i + 1;
    for (size_t n = 0; n < need; ++n, ++k) {
        const bool first = n == 0;
        // The byte that breaks the sequence is not consumed, since it may start a character of its
        // own: E2 82 41 gives one U+FFFD and then "A". The narrowed range applies to the second
        // byte only.
        if (k >= s.size() || byte(k) < (first ? lo : 0x80) || byte(k) > (first ? hi : 0xBF)) {
            ok = false;
            i = k;
            return kReplacement;
        }
        cp = (cp << 6) | (byte(k) & 0x3F);
    }
    i = k;
    return cp;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

bool valid_utf8(std::string_view text) {
    bool ok = true;
    for (size_t i = 0; i < text.size() && ok;) next_code_point(text, i, ok);
    return ok;
}

std::string utf8_lossy(std::string_view bytes) {
    // Well-formed text is returned unchanged, without decoding it a second time.
    if (valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    bool ok;
    for (size_t i = 0; i < bytes.size();) append_utf8(out, next_code_point(bytes, i, ok));
    return out;
}

std::u16string utf16(std::string_view text) {
    std::u16string out;
    // Enough for any input: a sequence of one to three bytes gives one unit and one of four bytes
    // gives two.
    out.reserve(text.size());
    bool ok;
    for (size_t i = 0; i < text.size();) {
        char32_t cp = next_code_point(text, i, ok);
        if (cp >= 0x10000) {
            // Above U+FFFF the value is split into a surrogate pair: U+1F600 leaves 0xF600, which
            // gives D83D and DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::optional<std::u16string> wide(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    std::u16string out = utf16(text);
    // The zero unit is part of the string, so its size() is one more than the text's units.
    out.push_back(u'\0');
    return out;
}

std::string utf16le_bytes(std::string_view text) {
    std::u16string units = utf16(text);
    std::string out;
    out.reserve(units.size() * 2);
    for (char16_t u : units) {
        // Low byte first whatever the byte order of the machine: U+20AC becomes AC 20.
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

}  // namespace corvex::win_util
