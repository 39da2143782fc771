#include "knowledge/brace_scan.hpp"

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"

namespace corvex::knowledge {

std::optional<std::size_t> value_end(std::string_view text, std::size_t from, std::size_t& work) {
    std::size_t depth = 0;
    bool in_string = false;
    std::size_t i = from;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (depth == 0) break;
            if (--depth == 0) {
                work += i + 1 - from;
                return i + 1;
            }
        }
    }
    work += (i < text.size() ? i : text.size()) - from;
    return std::nullopt;
}

std::optional<Json> first_object(std::string_view text, const std::function<bool(const Json&)>& wanted) {
    const std::size_t budget = text.size() * kScanFactor + kScanFloor;
    std::size_t work = 0;
    for (std::size_t at = text.find('{'); at != std::string_view::npos; at = text.find('{', at + 1)) {
        if (work > budget) return std::nullopt;
        const auto end = value_end(text, at, work);
        if (!end) continue;
        auto value = parse_json(text.substr(at, *end - at));
        if (value && value->is_object() && wanted(*value)) return std::move(*value);
    }
    return std::nullopt;
}

}  // namespace corvex::knowledge
