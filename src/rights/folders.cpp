#include "rights/folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "platform/nofollow.hpp"
#include "rights/spelling.hpp"

namespace corvex::rights {

namespace {

bool hex_or_dash(char c) {
    return text::is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

}  // namespace

Status private_dir(const fs::path& folder) {
    auto made = nofollow::make_folders(folder, 0700);
    if (!made) return fail(made.error().message);
    return {};
}

Result<fs::path> session_dir(const fs::path& data_dir, std::string_view session) {
    TRY_VOID(session_ok(session));
    TRY_VOID(private_dir(data_dir / "rights"));
    const fs::path dir = data_dir / "rights" / std::string(session);
    TRY_VOID(private_dir(dir));
    return dir;
}

Result<std::pair<fs::path, fs::path>> work_dirs(const fs::path& data_dir, std::string_view session) {
    TRY_VOID(session_ok(session));
    TRY_VOID(private_dir(data_dir / "session-folders"));
    const fs::path p = data_dir / "session-folders" / std::string(session);
    TRY_VOID(private_dir(p));
    TRY_VOID(private_dir(p / "sandbox"));
    TRY_VOID(private_dir(p / "review"));
    return std::pair{p / "sandbox", p / "review"};
}

std::string slug(std::string_view working_folder) {
    while (!working_folder.empty() && working_folder.back() == '/') working_folder.remove_suffix(1);
    std::string out;
    for (std::size_t pos = 0; pos < working_folder.size();) {
        const std::size_t at = pos;
        auto c = utf8::next(working_folder, pos);
        out += c && *c < 0x80 && text::is_ascii_alnum(working_folder[at]) ? working_folder[at] : '-';
    }
    return out;
}

std::vector<std::string> scratch_dirs(const std::array<std::string, 2>& roots, std::uint32_t uid,
                                      std::string_view working_folder, std::string_view session) {
    std::vector<std::string> out;
    if (session.empty() || !std::all_of(session.begin(), session.end(), hex_or_dash)) return out;
    for (const auto& given : roots) {
        std::string_view root = utf8::trim(given);
        while (!root.empty() && root.back() == '/') root.remove_suffix(1);
        if (root.empty() || root.front() != '/') continue;
        std::string dir = std::string(root) + "/claude-" + std::to_string(uid) + "/" + slug(working_folder) + "/" +
                          std::string(session);
        if (std::find(out.begin(), out.end(), dir) == out.end()) out.push_back(std::move(dir));
    }
    return out;
}

namespace jail {

Result<fs::path> child(const fs::path& root, std::string_view name) {
    const fs::path dir = root / std::string(name);
    const std::string leaf(name);
    UniqueFd parent(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return fail(leaf + ": " + os_error_text(errno));
    const bool made = ::mkdirat(parent.get(), leaf.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) return fail(leaf + ": " + os_error_text(errno));
    UniqueFd opened(::openat(parent.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened) {
        if (errno == ELOOP || errno == ENOTDIR) return fail(leaf + " is not a plain folder");
        return fail(os_error_text(errno));
    }
    // mkdirat's mode passes through the umask.
    if (made) (void)::fchmod(opened.get(), 0700);
    return dir;
}

void touch(const fs::path& folder) {
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir) (void)::futimens(dir.get(), nullptr);
}

bool reparse(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISLNK(st.st_mode);
}

}  // namespace jail

Status no_links_below(const fs::path& folder, unsigned depth) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(ec.message());
        const fs::path entry = it->path();
        auto st = fs::symlink_status(entry, ec);
        if (ec) return fail(ec.message());
        if (fs::is_symlink(st)) return fail("the project's cargo target holds a link (" + entry.string() + ")");
        if (depth >= 2 && fs::is_directory(st)) TRY_VOID(no_links_below(entry, 1));
    }
    if (ec) return fail(ec.message());
    return {};
}

}  // namespace corvex::rights
