/*
 * Lookups in JSON values and small text rules that tolerate missing input. `member` may give null,
 * and `is_text` and `text_of` accept null, so a lookup can feed them without a check between. The
 * views and pointers returned refer to the caller's data and must not outlive it.
 */
#include "gateway/words.hpp"

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "platform/platform.hpp"

namespace corvex::gateway {

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool is_text(const Json* v, std::string_view text) {
    return v && v->is_string() && v->get_ref<const std::string&>() == text;
}

std::string_view text_of(const Json* v) {
    return v && v->is_string() ? std::string_view(v->get_ref<const std::string&>()) : std::string_view();
}

bool blank(std::string_view text) { return utf8::trim(text).empty(); }

std::string first_chars(std::string_view text, std::size_t limit) {
    std::size_t pos = 0;
    // `utf8::next` moves `pos` past one code point, so the cut below falls between characters and
    // not inside one.
    for (std::size_t n = 0; n < limit && pos < text.size(); ++n) utf8::next(text, pos);
    return std::string(text.substr(0, pos));
}

bool has_control(std::string_view text) {
    std::size_t pos = 0;
    while (auto c = utf8::next(text, pos))
        if (utf8::is_control(*c)) return true;
    return false;
}

std::string without_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        auto c = utf8::next(text, pos);
        // A step that yields no code point is dropped like a control character; kept characters
        // are copied byte for byte.
        if (c && !utf8::is_control(*c)) out.append(text.substr(start, pos - start));
    }
    return out;
}

std::string echo(std::string_view text) { return utf8::shortened(text); }

std::string sq(std::string_view text) { return platform::Syntax(platform::Syntax::Posix).quote(text); }

std::string_view line_one(std::string_view text) {
    std::string_view line = text.substr(0, text.find('\n'));
    // The size test tells whether a line feed was found: "a\r\n" gives "a", while "a\r" alone
    // keeps its carriage return.
    if (line.size() < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace corvex::gateway
