/*
 * Picks the data directory from the first source that gives an absolute path: the program's own
 * variable, used as it stands, then the XDG base, then the home directory. Unset, empty and
 * relative values are passed over.
 */
#include "bus.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace corvex::bus {
namespace {

namespace fs = std::filesystem;

// An environment value that names an absolute path, or an empty path.
fs::path absolute_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || v[0] != '/') return {};
    return fs::path(v);
}

fs::path home() {
    if (auto h = absolute_env("HOME"); !h.empty()) return h;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/') {
        // The strings of `entry` live in `buf`, so the path must be copied out before returning.
        return fs::path(found->pw_dir);
    }
    return fs::path("/");
}

}  // namespace

fs::path data_dir() {
    if (auto d = absolute_env("COR_VEX_DATA_DIR"); !d.empty()) return d;
    if (auto x = absolute_env("XDG_DATA_HOME"); !x.empty()) return x / "cor-vex";
    return home() / ".local" / "share" / "cor-vex";
}

}  // namespace corvex::bus
