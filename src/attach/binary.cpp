/*
 * Builds the ordered folder list and lets the platform layer pick the first runnable `cor-vex` in
 * it.
 */
#include "attach/binary.hpp"

#include "platform/platform.hpp"
#include "platform/shellenv.hpp"

namespace corvex::attach {

namespace fs = std::filesystem;

std::vector<fs::path> search_list() {
    std::vector<fs::path> out;
    // Stays none when no login environment is ready or it has no PATH; the list then starts with
    // the process's own PATH.
    std::optional<std::string> login_path;
    if (auto env = shellenv::login_env_ready()) {
        // Only the value is copied; the map is shared and read-only.
        if (auto it = env->find("PATH"); it != env->end()) login_path = it->second;
    }
    if (login_path) out = platform::absolute_path_folders(*login_path);
    if (auto own = platform::env_text("PATH")) {
        for (auto& folder : platform::absolute_path_folders(*own)) out.push_back(std::move(folder));
    }
    // Without a known home both folders are left out. Repeated folders are kept, as they cannot
    // change which match comes first.
    if (auto home = platform::home_from(platform::process_env())) {
        out.push_back(fs::path(*home) / ".cargo/bin");
        out.push_back(fs::path(*home) / ".local/bin");
    }
    out.emplace_back("/opt/homebrew/bin");
    out.emplace_back("/usr/local/bin");
    return out;
}

bool is_executable(const fs::path& path) { return platform::runnable(path); }

std::optional<fs::path> binary() { return platform::first_runnable(search_list(), "cor-vex"); }

}  // namespace corvex::attach
