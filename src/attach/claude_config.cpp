#include "attach/claude_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/state_file.hpp"
#include "base/unique_fd.hpp"
#include "platform/platform.hpp"
#include "platform/shellenv.hpp"

namespace corvex::attach {

namespace fs = std::filesystem;

namespace {

// The file also keeps every project's history, so it can grow large; past
// this it is not read at all.
constexpr std::uintmax_t kMaxBytes = 64ull << 20;

struct Seen {
    struct timespec mtime {};
    std::set<std::string> names;
};

std::mutex g_lock;
std::map<fs::path, Seen> g_seen;

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::set<std::string> names_in(int fd) {
    std::set<std::string> names;
    auto text = state_file::read_all(fd, kMaxBytes);
    if (!text) return names;
    auto doc = parse_json(*text);
    if (!doc || !doc->is_object()) return names;
    auto servers = doc->find("mcpServers");
    if (servers == doc->end() || !servers->is_object()) return names;
    for (const auto& [name, _] : servers->items()) names.insert(name);
    return names;
}

}  // namespace

fs::path claude_json_path() {
    auto dir = platform::env_text("CLAUDE_CONFIG_DIR");
    if (dir && dir->starts_with('/')) return fs::path(*dir) / ".claude.json";
    return platform::home() / ".claude.json";
}

std::set<std::string> mcp_names(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::lock_guard lock(g_lock);
        g_seen.erase(path);
        return {};
    }
    {
        std::lock_guard lock(g_lock);
        auto it = g_seen.find(path);
        if (it != g_seen.end() && same_time(it->second.mtime, st.st_mtim)) return it->second.names;
    }
    std::set<std::string> names = names_in(fd.get());
    std::lock_guard lock(g_lock);
    g_seen[path] = Seen{st.st_mtim, names};
    return names;
}

}  // namespace corvex::attach

namespace corvex::hooks {

std::filesystem::path claude_config_dir() {
    // A relative value would name a folder relative to wherever the app runs.
    if (auto login = shellenv::login_env_ready()) {
        if (auto it = login->find("CLAUDE_CONFIG_DIR"); it != login->end()) {
            if (it->second.starts_with('/')) return it->second;
            return platform::home() / ".claude";
        }
    }
    auto dir = platform::env_text("CLAUDE_CONFIG_DIR");
    if (dir && dir->starts_with('/')) return *dir;
    return platform::home() / ".claude";
}

}  // namespace corvex::hooks
