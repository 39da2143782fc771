#include "attach_session.hpp"

#include <mutex>
#include <unordered_map>

namespace corvex::attach {

namespace {

std::mutex g_mutex;
std::unordered_map<std::string, std::uint64_t>& tickets() {
    static std::unordered_map<std::string, std::uint64_t> map;
    return map;
}

}  // namespace

std::uint64_t bump(const std::string& id) {
    std::lock_guard lock(g_mutex);
    return ++tickets()[id];
}

bool ticket_current(const std::string& id, std::uint64_t ticket) {
    std::lock_guard lock(g_mutex);
    auto it = tickets().find(id);
    return it != tickets().end() && it->second == ticket;
}

std::vector<std::pair<std::string, std::string>> session_env(const std::string& id) {
    if (id.empty() || id.size() > 128) return {};
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.' || c == ':' || c == '_';
        if (!ok) return {};
    }
    return {{"COR_VEX_SESSION_ID", id}};
}

}  // namespace corvex::attach
