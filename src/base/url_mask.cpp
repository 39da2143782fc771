/*
 * Copies the text through in stretches, stopping after "://" to find where the host part ends and
 * whether an "@" lies in it.
 */
#include "base/url_mask.hpp"

#include "base/utf8.hpp"

namespace corvex::url_mask {

std::string mask(std::string_view input) {
    const std::string text = utf8::valid(input) ? std::string(input) : utf8::lossy(input);
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    for (;;) {
        const size_t found = text.find("://", pos);
        if (found == std::string::npos) break;
        out.append(text, pos, found + 3 - pos);
        size_t end = found + 3;
        while (end < text.size()) {
            const char b = text[end];
            if (b == '"' || b == '\'' || b == '/') break;
            size_t next = end;
            // Whole characters are decoded so that white space beyond ASCII ends the host too.
            auto c = utf8::next(text, next);
            if (!c || utf8::is_space(*c)) break;
            end = next;
        }
        const std::string_view host = std::string_view(text).substr(found + 3, end - found - 3);
        if (auto at = host.rfind('@'); at != std::string_view::npos) {
            out += "***";
            out += host.substr(at);
        } else {
            out += host;
        }
        pos = end;
    }
    out.append(text, pos);
    return out;
}

}  // namespace corvex::url_mask
