#include "terminals/attach_session.hpp"

namespace corvex::attach {

std::vector<std::pair<std::string, std::string>> session_env(const std::string& id) {
    if (id.empty() || id.size() > 128) return {};
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.' || c == ':' || c == '_';
        if (!ok) return {};
    }
    return {{"COR_VEX_SESSION_ID", id}};
}

Mode parse_mode(const std::optional<std::string>& word) {
    if (word && *word == "hybrid") return Mode::Hybrid;
    if (word && *word == "replace") return Mode::Replace;
    return Mode::Unset;
}

}  // namespace corvex::attach
