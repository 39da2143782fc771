#include "session_data/result_text.hpp"

#include <nlohmann/json.hpp>

namespace corvex::tool_results {

std::string result_text(const Json& block) {
    if (!block.is_object()) return {};
    auto content = block.find("content");
    if (content == block.end()) return {};
    if (content->is_string()) return content->get<std::string>();
    if (!content->is_array()) return {};
    std::string out;
    bool first = true;
    for (const auto& el : *content) {
        if (!el.is_object()) continue;
        auto t = el.find("text");
        if (t == el.end()) continue;
        // Null for a value that is not a string; the check is one the compiler sees.
        const std::string* text = t->get_ptr<const std::string*>();
        if (!text) continue;
        if (!first) out.push_back('\n');
        out += *text;
        first = false;
    }
    return out;
}

}  // namespace corvex::tool_results
