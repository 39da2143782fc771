/*
 * Replaces the home folder in running text by "~" in one pass from left to right, testing the
 * characters on both sides of each hit.
 */
#include "platform/home_text.hpp"

#include <glib.h>

#include <optional>

#include "base/utf8.hpp"
#include "platform/platform.hpp"

namespace corvex::platform {
namespace {

// The last character of `text`, or none when it is empty.
std::optional<char32_t> last_char(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // Steps back from the last byte to the start of its UTF-8 character, so a multi-byte letter is
    // judged whole.
    std::size_t start = text.size() - 1;
    while (start > 0 && !utf8::is_boundary(text, start)) --start;
    return utf8::next(text, start);
}

bool may_precede(std::optional<char32_t> c) {
    if (!c) return true;
    if (*c == '\\' || *c == '_' || *c == '~' || *c == '-' || *c == '.' || *c == '/') return false;
    return !g_unichar_isalnum(static_cast<gunichar>(*c));
}

bool may_follow(std::string_view rest) {
    if (rest.empty()) return true;
    switch (rest.front()) {
    case '/': case '\\': case ':': case ';': case ',': case '\'': case '"': case ' ':
        return true;
    default:
        return false;
    }
}

}  // namespace

std::string home_short(std::string_view text, std::string_view home) {
    while (!home.empty() && (home.back() == '/' || home.back() == '\\')) home.remove_suffix(1);
    // An empty home must leave here: it would match at every position and the loop below would
    // never advance.
    if (home.empty() || text.find(home) == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (true) {
        const std::size_t hit = text.find(home, at);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(at, hit - at));
        // With home "/home/u", "/home/u/x" becomes "~/x"; "/home/u2" stays because of the "2"
        // after it, and "/mnt/home/u" because of the "t" before it.
        if (may_precede(last_char(out)) && may_follow(text.substr(hit + home.size())))
            out.push_back('~');
        else
            out.append(home);
        at = hit + home.size();
    }
    out.append(text.substr(at));
    return out;
}

std::string tilde_in(std::string_view text) {
    auto home = home_from(process_env());
    if (!home) return std::string(text);
    return home_short(text, *home);
}

}  // namespace corvex::platform
