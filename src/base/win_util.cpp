/*
 * Decodes UTF-8 character by character into UTF-16 units; the other two functions build on that
 * result, one adding a terminator and one splitting units into bytes.
 */
#include "base/win_util.hpp"

#include "base/utf8.hpp"

#include <cstdint>

namespace corvex::win_util {

std::u16string utf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = *utf8::next(text, i);
        if (cp >= 0x10000) {
            // Characters beyond 16 bits become a surrogate pair of ten bits each: U+1F600 leaves
            // 0xF600, giving 0xD83D and 0xDE00.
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
    out.push_back(u'\0');
    return out;
}

std::string utf16le_bytes(std::string_view text) {
    std::u16string units = utf16(text);
    std::string out;
    out.reserve(units.size() * 2);
    for (char16_t u : units) {
        // Low byte first by shifting, whatever the host's byte order.
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

}  // namespace corvex::win_util
