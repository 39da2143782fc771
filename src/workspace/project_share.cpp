/*
 * Tells whether a project folder has something to identify it by (a manifest, an id file or a git
 * origin) and writes an id file on request. give_share_id goes in a fixed order from an existing
 * id file through manifests to the limits on place, and reaches write_id only when none of these
 * has settled the matter. It answers nothing on success and otherwise a short reason, which the
 * command returns as its error. A separate command puts a working directory to hostpool::allowed.
 */
#include "workspace/project_share.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include <nlohmann/json.hpp>

#include "app_state/app_state.hpp"
#include "base/fd_io.hpp"
#include "base/secure_random.hpp"
#include "base/state_file.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "command/args.hpp"
#include "command/registry.hpp"
#include "platform/git_env.hpp"
#include "platform/off_main.hpp"
#include "platform/platform.hpp"
#include "remote/hostpool.hpp"
#include "remote/registry.hpp"

namespace corvex::workspace::project_share {
namespace fs = std::filesystem;

namespace {

// Also an entry of kMarkers, so a folder given an id counts as identified from then on, and so do
// the folders below it.
constexpr std::string_view kIdFile = ".cor-vex-id";

constexpr std::array<const char*, 9> kMarkers = {
    ".cor-vex-id", "Cargo.toml", "package.json", "pyproject.toml", "go.mod",
    "composer.json", "settings.gradle", "settings.gradle.kts", "build.gradle"};

// Signs of a larger project, looked for only above the folder. The overlap with kMarkers still
// matters: the marker search climbs the path as given, this one the resolved path, and the two
// differ when a link is involved.
constexpr std::array<const char*, 18> kEnclosing = {
    ".git", "Cargo.toml", "package.json", "go.work", "pnpm-workspace.yaml", "lerna.json",
    "nx.json", "turbo.json", ".projectile", "pyproject.toml", "setup.py", "Makefile",
    "CMakeLists.txt", "BUILD.bazel", "go.mod", "composer.json", "settings.gradle", "build.gradle"};

// git answers a local question quickly; a hung one must not pin the worker.
constexpr auto kGitLimit = std::chrono::seconds(30);

bool is_file(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_file_or_folder(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
}

bool has_solution_file(const fs::path& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    bool found = false;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        // A bare ".sln" has no project name and does not count. readdir lists folders as well,
        // hence the is_file test.
        if (name.size() > 4 && name.ends_with(".sln") && is_file(dir / name)) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

bool marker_here(const fs::path& dir) {
    for (const char* m : kMarkers) {
        if (is_file(dir / m)) return true;
    }
    return has_solution_file(dir);
}

// The folder itself, then each ancestor up to the root.
bool marker_up_the_tree(const fs::path& folder) {
    fs::path p = folder;
    for (;;) {
        if (!p.empty() && marker_here(p)) return true;
        // "/" is its own parent and a relative "a" has none; each needs its own test to end the
        // loop.
        if (!p.has_parent_path() || p.parent_path() == p) return false;
        p = p.parent_path();
    }
}

// The trim lets the newline pass that write_id puts after the id. Uppercase hex digits are
// refused.
bool valid_id(std::string_view text) {
    std::string_view t = utf8::trim(text);
    if (t.size() != 32) return false;
    for (char c : t) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool is_root(const fs::path& p) { return p == p.root_path(); }

// `inner` equals `outer` or lies below it, component by component.
bool within(const fs::path& inner, const fs::path& outer) {
    // "/home/ann" is within "/home", but "/home/anna" is not within "/home/ann", which a plain
    // text prefix would claim.
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

std::string write_failure(int err) { return "write: " + os_error_text(err); }

std::optional<std::string> write_id(const fs::path& folder) {
    auto id = secure_random::hex(16);
    auto tmp_part = secure_random::hex(16);
    if (!id || !tmp_part) return "write: " + (id ? tmp_part.error().message : id.error().message);
    const fs::path final_path = folder / kIdFile;
    // The temporary lies in the same folder because neither link nor rename can cross file
    // systems. Its random part keeps two writers apart.
    const fs::path tmp = folder / (".cor-vex-id." + tmp_part->substr(0, 12) + ".tmp");

    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return write_failure(errno);
    const std::string content = *id + "\n";
    if (auto w = fd_io::write_all(fd.get(), content); !w) {
        ::unlink(tmp.c_str());
        return write_failure(w.error());
    }
    // Synced before the final name is made, so that name does not appear with its content still
    // unwritten. If fsync fails, close is skipped here and the UniqueFd closes the descriptor.
    if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return write_failure(err);
    }

    // A hard link only ever creates the final name, so an id that another
    // process wrote meanwhile is never replaced.
    std::optional<std::string> outcome;
    bool renamed = false;
    if (::link(tmp.c_str(), final_path.c_str()) != 0) {
        // Saved because lstat below sets errno anew, and that second value is the one tested for
        // ENOENT.
        const int link_err = errno;
        struct stat st{};
        if (link_err != EEXIST && ::lstat(final_path.c_str(), &st) != 0 && errno == ENOENT) {
            // No hard links on this file system: a rename that refuses to replace.
            if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) == 0) {
                renamed = true;
            } else if (errno == EINVAL || errno == ENOSYS) {
                if (::rename(tmp.c_str(), final_path.c_str()) == 0) renamed = true;
                else outcome = write_failure(errno);
            } else {
                outcome = write_failure(errno);
            }
        } else {
            // The name is taken or its state could not be read: the link's own error is reported
            // and nothing is replaced.
            outcome = write_failure(link_err);
        }
    }
    // After a link both names share one file, so removing the temporary leaves the id in place.
    // After a rename the temporary is already gone.
    if (!renamed) ::unlink(tmp.c_str());
    return outcome;
}

std::optional<fs::path> resolve(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

}  // namespace

bool project_shareable(const fs::path& folder) {
    // Markers need only file lookups, so git is started only when none is found.
    if (marker_up_the_tree(folder)) return true;
    process::Command git = git_env::command({"-C", folder.string(), "remote", "get-url", "origin"}, {});
    auto out = off_main::output_within(std::move(git), kGitLimit);
    if (!out || !out->status.success()) return false;
    // git ends its output with a newline, so output of nothing but whitespace means no address.
    return out->out.find_first_not_of(" \t\n\f\r") != std::string::npos;
}

std::optional<std::string> give_share_id(const fs::path& folder, const fs::path& home) {
    // 1. An existing id file: kept when valid, otherwise the name is taken.
    const fs::path id_path = folder / kIdFile;
    struct stat st{};
    // Must come before the marker search, which takes any regular file of this name as a marker,
    // even with a malformed id. lstat does not follow a link, so a link here is "taken".
    if (::lstat(id_path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return "taken";
        auto text = state_file::read_bytes(id_path);
        if (text && *text && valid_id(**text)) return std::nullopt;
        return "taken";
    }

    // 2. A manifest in the folder or above already identifies the project.
    if (marker_up_the_tree(folder)) return std::nullopt;

    // 3. Only a folder of its own, neither too broad nor inside a larger project.
    std::error_code ec;
    if (!folder.is_absolute() || !fs::is_directory(folder, ec)) return "missing";
    auto canon = resolve(folder);
    if (!canon) return "missing";
    auto canon_home = resolve(home);
    // Without a resolved home the tests below cannot be made, so the folder is refused.
    if (!canon_home) return "broad";
    // Linux file systems tell letter case apart: /home/Ann is not /home/ann.
    const fs::path& h = *canon_home;
    // The last test refuses folders above home: with home /home/ann, /home is "broad" because home
    // lies within it.
    if (*canon == h || is_root(*canon) || within(h, *canon)) return "broad";
    // For /home/ann/work/app this looks in /home/ann/work and stops at /home/ann, so a ".git" in
    // the home folder itself does not count. Outside home it climbs to the root, which is not
    // searched either.
    for (fs::path p = canon->parent_path();; p = p.parent_path()) {
        if (p == h || is_root(p)) break;
        for (const char* name : kEnclosing) {
            if (is_file_or_folder(p / name)) return "inside";
        }
    }

    // 4. Write the id.
    return write_id(*canon);
}

void register_commands(command::Registry& registry) {
    registry.add("share_identity", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::ShareIdentity::read(call));
        return Json(project_shareable(a.root));
    });
    registry.add("share_give_id", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::ShareGiveId::read(call));
        if (auto reason = give_share_id(a.root, platform::home())) return fail(*reason);
        return Json(nullptr);
    });
    registry.add("mac_pool_folder", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        TRY(auto a, command::args::MacPoolFolder::read(call));
        // Finding nothing is an answer, not an error: the command then gives null.
        auto found = hostpool::allowed(a.cwd, remote::load(state->data_dir).mac_agents.folders, platform::home());
        return found ? Json(found->string()) : Json(nullptr);
    });
}

}  // namespace corvex::workspace::project_share
