#include "base/json_parse.hpp"

#include <nlohmann/json.hpp>

namespace corvex {

Result<Json> parse_json(std::string_view text) {
    try {
        return Json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        std::string_view what = e.what();
        // The library prefixes its own exception id ("[json.exception.parse_error.101] ");
        // the person needs only the description.
        if (!what.empty() && what.front() == '[') {
            if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
        }
        return fail(std::string(what));
    }
}

}  // namespace corvex
