/*
 * One decoder does the reading of characters; `next` exposes it, stepping a byte position forward
 * and giving U+FFFD for ill-formed input. The functions that build text loop over `next` and write
 * back with `append`, so their output is well-formed whatever came in. `count` and `is_boundary`
 * do not decode and look only at the top two bits of a byte. `trim` and `trimmed_lines` return
 * views into their argument, which must outlive them.
 */
#include "base/utf8.hpp"

#include <fmt/format.h>

#include <locale.h>
#include <wctype.h>

#include <unicode/uchar.h>

#include <cstdint>
#include <cstring>

#include "base/text.hpp"

namespace corvex::utf8 {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `i`; on an invalid sequence gives U+FFFD and
// advances past the longest invalid prefix (at least one byte), as the
// WHATWG and Unicode "maximal subpart" rule does.
char32_t next_code_point(std::string_view s, size_t& i, bool& ok) {
    // Needs `i < s.size()`, as the first byte is read without a check. The cast keeps bytes from
    // 0x80 up from being negative where `char` is signed.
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
    // 0xC0 and 0xC1 could only start overlong forms, so they end in the last branch, together with
    // stray continuation bytes and 0xF5 and above.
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
        if (k >= s.size() || byte(k) < (first ? lo : 0x80) || byte(k) > (first ? hi : 0xBF)) {
            ok = false;
            // The byte that broke the sequence is not consumed, because it may start a character
            // itself: E2 82 41 gives one U+FFFD for two bytes, and the next call gives "A".
            i = k;
            return kReplacement;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (byte(k) & 0x3F);
    }
    i = k;
    return cp;
}

}  // namespace

bool valid(std::string_view text) {
    bool ok = true;
    std::size_t i = 0;
    while (i < text.size() && ok) {
        // Runs of ASCII eight bytes at a time: most text other programs write is ASCII.
        while (i + 8 <= text.size()) {
            // Copied with `memcpy` because the text need not be aligned for a 64-bit read. The
            // mask tests the top bit of all eight bytes, so byte order does not matter.
            std::uint64_t word = 0;
            std::memcpy(&word, text.data() + i, sizeof word);
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        // Decodes one character from a word that held a non-ASCII byte, or from a tail shorter
        // than eight bytes; whole words are then tried again from the new position.
        if (i < text.size()) next_code_point(text, i, ok);
    }
    return ok;
}

std::size_t count(std::string_view text) {
    std::size_t n = 0;
    for (char ch : text) {
        if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
    }
    return n;
}

bool is_boundary(std::string_view text, std::size_t pos) {
    // The end counts as a boundary, also in empty text; a position past it does not.
    if (pos == 0 || pos >= text.size()) return pos <= text.size();
    return (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

std::optional<char32_t> next(std::string_view text, std::size_t& pos) {
    if (pos >= text.size()) return std::nullopt;
    bool ok = true;
    // `ok` is dropped, so a caller cannot tell a replaced sequence from a U+FFFD that stood in the
    // text.
    return next_code_point(text, pos, ok);
}

// The size of `c` alone picks the length, so the caller must pass a scalar value.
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

std::string lossy(std::string_view bytes) {
    if (valid(bytes)) return std::string(bytes);
    std::string out;
    // U+FFFD takes three bytes and may replace a single one, so the result can outgrow the input
    // and this room is only a start.
    out.reserve(bytes.size() + 8);
    bool ok = true;
    for (std::size_t i = 0; i < bytes.size();) append(out, next_code_point(bytes, i, ok));
    return out;
}

std::string for_terminal(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (auto c = next(text, pos)) {
        // Carriage return is dropped as well, so a CR LF pair leaves a bare line feed.
        if (is_control(*c) && *c != U'\n' && *c != U'\t') continue;
        append(out, *c);
    }
    return out;
}

bool turns_text(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
           c == 0x2028 || c == 0x2029;
}

std::string shortened(std::string_view text, std::size_t max_chars) {
    std::string out;
    std::size_t pos = 0;
    // `n` counts characters read, not written: an escape of several characters uses up one.
    for (std::size_t n = 0; n < max_chars; ++n) {
        auto c = next(text, pos);
        if (!c) return out;
        switch (*c) {
        case U'\0': out += "\\0"; continue;
        case U'\n': out += "\\n"; continue;
        case U'\r': out += "\\r"; continue;
        case U'\t': out += "\\t"; continue;
        default: break;
        }
        if (is_control(*c)) {
            out += fmt::format("\\x{:02x}", static_cast<std::uint32_t>(*c));
        } else if (turns_text(*c)) {
            out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(*c));
        } else {
            append(out, *c);
        }
    }
    // Only input left over earns the mark: with `max_chars` 3, "abc" stays whole and "abcd"
    // becomes "abc…".
    if (pos < text.size()) out += "\u2026";
    return out;
}

std::string first_chars(std::string_view text, std::size_t n) {
    std::string out;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n; ++i) {
        auto c = next(text, pos);
        if (!c) break;
        append(out, *c);
    }
    return out;
}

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
            pos = before;
            break;
        }
    }
    start = pos;
    // Trailing, from the end backwards: a long text costs only its last characters.
    std::size_t end = text.size();
    while (end > start) {
        // Looks for the first byte of the last character, at most four bytes back and never before
        // `start`.
        std::size_t from = end - 1;
        while (from > start && end - from < 4 && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) --from;
        std::size_t at = from;
        auto c = next(text, at);
        // The decoded character must finish exactly at `end`; if it does not, the tail is
        // ill-formed, is not white space, and trimming stops.
        if (at != end || !c || !is_space(*c)) break;
        end = from;
    }
    return text.substr(start, end - start);
}

std::vector<std::string_view> trimmed_lines(std::string_view text) {
    auto out = text::lines(text);
    for (auto& line : out) line = trim(line);
    return out;
}

std::string lower(std::string_view text) {
    // A UTF-8 locale of its own, so the process's locale does not matter.
    static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (auto c = next(text, pos)) {
        char32_t l = *c;
        if (l >= 'A' && l <= 'Z') {
            l = l - 'A' + 'a';
        } else if (l >= 0x80 && loc) {
            // Without the locale this branch is not taken, and characters above ASCII stay as they
            // are.
            l = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(l), loc));
        }
        append(out, l);
    }
    return out;
}

std::string lower_full(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    // 0xC4 is never a continuation byte, so a found pair always starts a character.
    while (from < text.size()) {
        const std::size_t at = text.find("\xc4\xb0", from);  // U+0130
        const std::string_view piece = text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from);
        out += lower(piece);
        if (at == std::string_view::npos) break;
        out += "i\xcc\x87";
        from = at + 2;
    }
    return out;
}

std::vector<std::string> lower_words(std::string_view text) {
    std::vector<std::string> words;
    const std::string lowered = lower_full(text);
    std::string word;
    std::size_t pos = 0;
    while (pos < lowered.size()) {
        const std::size_t start = pos;
        auto c = next(lowered, pos);
        if (c && is_space(*c)) {
            if (!word.empty()) words.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is emptied before the next word
            // grows in it.
            word.clear();
            continue;
        }
        // Words are copied as bytes, and a run of white space adds no empty word: " Foo  BAR "
        // gives "foo" and "bar".
        word.append(lowered, start, pos - start);
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

bool is_alphanumeric(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const auto u = static_cast<UChar32>(c);
    // The numeric type covers more than decimal digits, for example the fraction U+00BD.
    return u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || u_getIntPropertyValue(u, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

}  // namespace corvex::utf8
