/*
 * Finds programs by name on the login shell's PATH, captured once and shared by all look-ups, so
 * the first bare-name search may block while that shell runs.
 */
#include "acp/acp.hpp"

#include <vector>

#include "base/utf8.hpp"
#include "platform/platform.hpp"
#include "platform/shellenv.hpp"

namespace corvex::acp {

namespace fs = std::filesystem;

std::optional<std::string> login_path() {
    // A function-local static is initialised exactly once, the other callers
    // waiting for it.
    static const std::optional<std::string> P = shellenv::capture_login_path();
    return P;
}

bool is_executable(const fs::path& path) { return platform::runnable(path); }

std::optional<fs::path> which(std::string_view name) {
    if (name.empty()) return std::nullopt;
    // A name with a separator is tested as a path, without any PATH search.
    if (name.find_first_of("/\\") != std::string_view::npos) {
        fs::path path(name);
        if (is_executable(path)) return path;
        return std::nullopt;
    }

    std::optional<std::string> list = login_path();
    // Only a failed capture falls back to the process's own PATH; a captured but empty one does
    // not.
    if (!list) {
        const char* own = ::getenv("PATH");
        if (!own || !utf8::valid(own)) return std::nullopt;
        list = own;
    }
    std::vector<fs::path> folders;
    for (auto& folder : platform::split_path_list(*list)) {
        // Relative entries are dropped, as they would depend on the working directory.
        if (folder.is_absolute()) folders.push_back(std::move(folder));
    }
    return platform::find_exe_in(folders, name, platform::ExtRule::Off, std::nullopt, is_executable);
}

}  // namespace corvex::acp
