/*
 * Finds the app's data folder from the environment or the passwd entry, and creates it on request.
 * The path is worked out anew on each call, and only ensure changes the disk.
 */
#include "data_folder.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace corvex::data_folder {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    // An empty value fails this test too, as its first character is the terminating null.
    if (!v || v[0] != '/') return std::nullopt;
    return fs::path(v);
}

}  // namespace

std::optional<fs::path> home() {
    if (auto h = absolute_env("HOME")) return h;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    // A user without an entry gives 0 with a null result, so both are checked. The strings live in
    // buf, hence the copy into a path.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/') {
        return fs::path(found->pw_dir);
    }
    return std::nullopt;
}

Result<fs::path> path() {
    if (auto xdg = absolute_env("XDG_DATA_HOME")) return *xdg / "com.corvex.workspace";
    auto h = home();
    if (!h) return fail("The app's data folder cannot be found: this account has no home folder.");
    return *h / ".local" / "share" / "com.corvex.workspace";
}

Result<fs::path> ensure() {
    TRY(fs::path dir, path());
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return dir;
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
    // Made apart from its parents so that 0700 applies to this folder alone. EEXIST covers another
    // process creating it first.
    if (::mkdir(dir.c_str(), 0700) != 0) {
        if (errno == EEXIST && fs::is_directory(dir, ec)) return dir;
        return fail(Error::sys("The app's data folder could not be created.", errno, dir.string()));
    }
    // The umask can only narrow mkdir's mode, but set it exactly anyway.
    ::chmod(dir.c_str(), 0700);
    return dir;
}

}  // namespace corvex::data_folder
