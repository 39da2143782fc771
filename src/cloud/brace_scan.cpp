#include "cloud/brace_scan.hpp"

#include <cstddef>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"

namespace corvex::brace_scan {
namespace {

constexpr std::size_t kWorkFactor = 4;
constexpr std::size_t kWorkBase = std::size_t{1} << 20;

// One past the bracket that closes the one at `from`, following strings and
// their escapes; none when the text (or the work budget) ends first. Brackets
// of both kinds count alike: in a valid value they pair up, and a span that
// is not valid JSON is refused by the parser afterwards.
std::optional<std::size_t> extent(std::string_view text, std::size_t from, std::size_t& work, std::size_t budget) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = from; i < text.size(); ++i) {
        if (++work > budget) return std::nullopt;
        const char c = text[i];
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) return i + 1;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<Json> first_object(std::string_view text, const std::function<bool(const Json&)>& accept) {
    const std::size_t budget = kWorkFactor * text.size() + kWorkBase;
    std::size_t work = 0;
    for (std::size_t at = text.find('{'); at != std::string_view::npos; at = text.find('{', at + 1)) {
        if (work > budget) return std::nullopt;
        auto end = extent(text, at, work, budget);
        if (!end) {
            if (work > budget) return std::nullopt;
            continue;
        }
        work += *end - at;
        auto value = parse_json(text.substr(at, *end - at));
        if (value && value->is_object() && accept(*value)) return std::move(*value);
    }
    return std::nullopt;
}

}  // namespace corvex::brace_scan
