/*
 * Finds the home and data folders from the environment, with the user database as fallback for
 * home; nothing is created or checked on disk.
 */
#include "lib/shell/interim.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace corvex::shell::interim {

namespace {

// A relative or empty value counts as unset, so the result never depends on the working directory.
std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || value[0] != '/') return std::nullopt;
    return std::filesystem::path(value);
}

}  // namespace

std::optional<std::filesystem::path> home() {
    if (auto h = absolute_env("HOME")) return h;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A return of 0 with a null result means the user has no entry, so both are tested.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return std::filesystem::path(found->pw_dir);
    return std::nullopt;
}

std::optional<std::filesystem::path> app_data_dir() {
    if (auto xdg = absolute_env("XDG_DATA_HOME")) return *xdg / "com.corvex.workspace";
    auto h = home();
    if (!h) return std::nullopt;
    return *h / ".local" / "share" / "com.corvex.workspace";
}

}  // namespace corvex::shell::interim
