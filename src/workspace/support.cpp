/*
 * Chooses the help address from the environment or a built-in fallback, and builds the mailto link
 * whose subject names the version.
 */
#include "workspace/support.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace corvex::support {

namespace {
constexpr std::string_view kBuiltInAddress = "support@corvex.dev";
}

std::string support_address() {
    // An empty value has no at sign, so it falls through to the built-in address just like an
    // unset one.
    if (const char* v = std::getenv("CORVEX_SUPPORT_ADDRESS")) {
        std::string_view s = v;
        bool has_at = s.find('@') != std::string_view::npos;
        bool has_space = false;
        std::size_t pos = 0;
        while (auto c = utf8::next(s, pos)) {
            if (utf8::is_space(*c)) has_space = true;
        }
        if (has_at && !has_space) return std::string(s);
    }
    return std::string(kBuiltInAddress);
}

std::string mail_link(std::string_view address, std::string_view version) {
    std::string subject = "Corvex " + std::string(version);
    std::string encoded;
    // Unsigned bytes keep values above 0x7F positive, so each escape is two hex digits. Version
    // 1.2 gives Corvex%201.2.
    for (unsigned char c : subject) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~';
        if (plain) encoded.push_back(static_cast<char>(c));
        else encoded += fmt::format("%{:02X}", c);
    }
    return fmt::format("mailto:{}?subject={}", address, encoded);
}

}  // namespace corvex::support
