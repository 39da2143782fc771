#include "bus/directs.hpp"

#include "base/utf8.hpp"

namespace corvex::directs {
namespace {

bool is_marker(std::string_view line) {
    line = utf8::trim(line);
    if (line.size() <= 3 || line.front() != '<' || !line.ends_with("/>")) return false;
    for (char c : line.substr(1, line.size() - 3))
        if (!((c >= 'a' && c <= 'z') || c == '-')) return false;
    return true;
}

}  // namespace

std::string peer_body(std::string_view body) {
    std::size_t start = 0;
    std::string_view kept = body;
    while (start < body.size()) {
        const std::size_t lf = body.find('\n', start);
        const std::size_t end = lf == std::string_view::npos ? body.size() : lf + 1;
        if (is_marker(body.substr(start, end - start))) {
            const std::string_view rest = utf8::trim(body.substr(end));
            if (rest.empty() || rest.starts_with("The session that sent this message")) {
                kept = body.substr(0, start);
                break;
            }
        }
        start = end;
    }
    return std::string(utf8::trim(kept));
}

std::optional<std::string> attr(std::string_view tag, std::string_view name) {
    const std::string needle = std::string(name) + "=\"";
    const std::size_t at = tag.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t from = at + needle.size();
    const std::size_t to = tag.find('"', from);
    if (to == std::string_view::npos) return std::nullopt;
    return std::string(tag.substr(from, to - from));
}

}  // namespace corvex::directs
