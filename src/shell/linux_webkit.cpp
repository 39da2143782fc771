#include "shell/linux_webkit.hpp"

#include <glib.h>

#include "base/utf8.hpp"

namespace corvex::linux_webkit {

namespace {

std::string_view trim(std::string_view text) {
    size_t begin = 0, end = 0, pos = 0;
    bool seen = false;
    while (pos < text.size()) {
        size_t at = pos;
        auto c = utf8::next(text, pos);
        if (!c) break;
        if (!utf8::is_space(*c)) {
            if (!seen) begin = at;
            seen = true;
            end = pos;
        }
    }
    return seen ? text.substr(begin, end - begin) : std::string_view();
}

}  // namespace

bool prime_offload(std::optional<std::string_view> value) {
    return value && utf8::valid(*value) && trim(*value) == "1";
}

bool wayland_session(std::optional<std::string_view> display, std::optional<std::string_view> session_type) {
    if (display && !display->empty()) return true;
    return session_type && session_type->size() == 7 &&
           g_ascii_strncasecmp(session_type->data(), "wayland", 7) == 0;
}

}  // namespace corvex::linux_webkit
