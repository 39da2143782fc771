/*
 * Small helpers for error text and environment values, with a UTF-8 check that env_var applies
 * before handing a value out.
 */
#include "lib/adapters.hpp"

#include <cstdlib>
#include <string_view>

#include "error.hpp"

namespace corvex::lib {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        // Leads C0 and C1 get length 0, as they could only begin overlong forms.
        std::size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                                     : (c >= 0xF0 && c <= 0xF4)   ? 4
                                                                  : 0;
        if (len == 0 || i + len > s.size()) return false;
        // Keeps the lead's payload bits: for length 2 the mask is 0x1F.
        std::uint32_t cp = len == 1 ? c : c & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Refuses overlong forms, surrogates and values past 10FFFF; E0 80 80 decodes to 0 and
        // fails.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

std::string write_error_text(const std::error_code& error) {
    if (error.category() == std::system_category() || error.category() == std::generic_category()) {
        return "write: " + os_error_text(error.value());
    }
    return "write: " + error.message();
}

std::optional<std::string> env_var(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    std::string value(v);
    // Invalid text looks unset; a variable set to nothing gives an empty string.
    if (!valid_utf8(value)) return std::nullopt;
    return value;
}

}  // namespace corvex::lib
