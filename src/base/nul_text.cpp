/*
 * Refuses text with an embedded NUL, and builds an error message in which the NUL can be seen.
 */
#include "base/nul_text.hpp"

#include <string>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace corvex {

namespace {
constexpr std::size_t kShownChars = 80;
}

Status nul_free(std::string_view text, std::string_view noun) {
    if (text.find('\0') == std::string_view::npos) return {};
    std::string shown;
    // Each NUL grows by one byte when spelled out, so eight fit without a reallocation.
    shown.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\0') {
            shown += "\\0";
        } else {
            shown += c;
        }
    }
    return fail(fmt::format("The {} \"{}\" contains a NUL character.", noun, utf8::shortened(shown, kShownChars)),
                "embedded NUL");
}

}  // namespace corvex
