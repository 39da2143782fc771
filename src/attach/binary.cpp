#include "attach/binary.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.hpp"
#include "platform/shellenv.hpp"

namespace corvex::attach {

namespace fs = std::filesystem;

namespace {

void add_path_list(std::vector<fs::path>& out, std::string_view list) {
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t end = std::min(list.find(':', start), list.size());
        const std::string_view entry = list.substr(start, end - start);
        if (entry.starts_with('/')) out.emplace_back(std::string(entry));
        start = end + 1;
    }
}

}  // namespace

std::vector<fs::path> search_list() {
    std::vector<fs::path> out;
    std::optional<std::string> login_path;
    if (auto env = shellenv::login_env_ready()) {
        // Only the value is copied; the map is shared and read-only.
        if (auto it = env->find("PATH"); it != env->end()) login_path = it->second;
    }
    if (login_path) add_path_list(out, *login_path);
    if (auto own = platform::env_text("PATH")) add_path_list(out, *own);
    if (auto home = platform::home_from(platform::process_env())) {
        out.push_back(fs::path(*home) / ".cargo/bin");
        out.push_back(fs::path(*home) / ".local/bin");
    }
    out.emplace_back("/opt/homebrew/bin");
    out.emplace_back("/usr/local/bin");
    return out;
}

bool is_executable(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<fs::path> binary() {
    for (const auto& folder : search_list()) {
        fs::path candidate = folder / "cor-vex";
        if (is_executable(candidate)) return candidate;
    }
    return std::nullopt;
}

}  // namespace corvex::attach
