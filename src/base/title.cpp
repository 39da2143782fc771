/*
 * Counts characters by their first bytes and returns text that fits unchanged. Longer text keeps
 * `limit - 1` characters, which leaves one for the mark, then backs up to a space if that is late
 * enough.
 */
#include "base/title.hpp"

#include <algorithm>
#include <vector>

#include "base/utf8.hpp"

namespace corvex::title {

std::string cut(std::string_view text, std::size_t limit) {
    std::vector<std::size_t> starts;  // byte offset of each character
    for (std::size_t pos = 0; pos < text.size(); ++pos)
        if (utf8::is_boundary(text, pos)) starts.push_back(pos);
    if (starts.size() <= limit) return std::string(text);

    const std::size_t keep = limit == 0 ? 0 : limit - 1;
    const std::string_view piece = text.substr(0, starts[keep]);
    std::string_view cut = piece;
    if (const auto space = piece.rfind(' '); space != std::string_view::npos) {
        const std::size_t before = static_cast<std::size_t>(
            std::count_if(starts.begin(), starts.begin() + static_cast<std::ptrdiff_t>(keep),
                          [&](std::size_t s) { return s < space; }));
        // The space is used only if about half of the kept characters precede it. With limit 10,
        // "hello big world" gives the piece "hello big"; 5 characters precede the space and 5 * 2
        // >= 9, so the result is "hello…".
        if (limit > 0 && before * 2 >= limit - 1) cut = piece.substr(0, space);
    }
    auto trim_end = [](std::string_view s) {
        std::string_view t = utf8::trim(s);
        // Only the end is trimmed: keep what precedes the first non-space.
        return t.empty() ? std::string_view() : s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
    };
    std::string_view result = trim_end(cut);
    if (result.empty()) result = trim_end(piece);
    std::string out(result);
    out += "…";
    return out;
}

}  // namespace corvex::title
