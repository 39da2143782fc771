/*
 * Works on UTF-8 text by code point: reading, writing, counting, trimming and lower-casing.
 * Reading goes through `next`, which `trim` and `lower` call in a loop over a byte position they
 * own, and `append` is the way back to bytes. Ill-formed input is no error there: it reads as
 * U+FFFD. Validity and lossy decoding are handed to win_util, whose replacement rule differs from
 * that of `next`.
 */
#include "utf8.hpp"

#include <locale.h>
#include <wctype.h>

#include "win_util.hpp"

namespace corvex::utf8 {
namespace {

// Length of the sequence starting at text[pos] and its value, or 0 when
// ill-formed.
std::size_t decode(std::string_view text, std::size_t pos, char32_t& out) {
    const auto b0 = static_cast<unsigned char>(text[pos]);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    std::size_t len;
    char32_t c;
    char32_t min;
    // `min` is the smallest value that needs this length, so the check after the loop can refuse
    // overlong forms: C0 80 decodes to 0, which is below 0x80.
    if ((b0 & 0xE0) == 0xC0) { len = 2; c = b0 & 0x1F; min = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; c = b0 & 0x0F; min = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; c = b0 & 0x07; min = 0x10000; }
    else return 0;
    if (pos + len > text.size()) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(text[pos + i]);
        if ((b & 0xC0) != 0x80) return 0;
        c = (c << 6) | (b & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    out = c;
    return len;
}

}  // namespace

bool valid(std::string_view text) { return win_util::valid_utf8(text); }

std::size_t count(std::string_view text) {
    std::size_t n = 0;
    for (char ch : text) {
        // Bytes of the form 10xxxxxx continue a character and are skipped, so C3 A9 counts as one.
        if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
    }
    return n;
}

bool is_boundary(std::string_view text, std::size_t pos) {
    // The end of the text is a boundary, anything beyond it is not.
    if (pos == 0 || pos >= text.size()) return pos <= text.size();
    return (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

std::optional<char32_t> next(std::string_view text, std::size_t& pos) {
    if (pos >= text.size()) return std::nullopt;
    char32_t c = 0xFFFD;
    std::size_t n = decode(text, pos, c);
    // An ill-formed sequence moves on by one byte, so loops over `next` always end. A cut-off E2
    // 82 therefore reads as two U+FFFD, where `lossy` gives one.
    pos += n == 0 ? 1 : n;
    return n == 0 ? char32_t{0xFFFD} : c;
}

void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string lossy(std::string_view bytes) { return win_util::utf8_lossy(bytes); }

bool is_space(char32_t c) {
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim(std::string_view text) {
    std::size_t start = 0;
    std::size_t pos = 0;
    // Leading: advance while the character is white space.
    while (pos < text.size()) {
        std::size_t before = pos;
        auto c = next(text, pos);
        if (!c || !is_space(*c)) {
            // `next` has already stepped over this character, so go back to its first byte.
            pos = before;
            break;
        }
    }
    start = pos;
    // Trailing: remember the end of the last character that is not white space.
    std::size_t end = start;
    while (pos < text.size()) {
        auto c = next(text, pos);
        // White space between words is passed over without moving `end`: " a b " gives start 1,
        // end 4 and so "a b".
        if (c && !is_space(*c)) end = pos;
    }
    return text.substr(start, end - start);
}

std::string lower(std::string_view text) {
    // A UTF-8 locale of its own, so the process's locale does not matter.
    static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (auto c = next(text, pos)) {
        char32_t l = *c;
        // ASCII needs no locale. If the locale could not be made, other letters stay as they are.
        if (l >= 'A' && l <= 'Z') {
            l = l - 'A' + 'a';
        } else if (l >= 0x80 && loc) {
            l = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(l), loc));
        }
        append(out, l);
    }
    return out;
}

}  // namespace corvex::utf8
