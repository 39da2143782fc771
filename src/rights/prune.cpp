/*
 * Removes build folders in two ways: by age, through prune_builds_at and its wrappers, and by
 * worktree, through drop_build_later, which takes the paths from an answer and then works here or
 * sends a shell line to a host. The local ways address folders by name relative to one open
 * "builds" descriptor and end in remove_aside_at, which renames before it deletes. A deletion cut
 * short therefore leaves a folder under the aside prefix, which a later prune_builds_at pass looks
 * for. Failures during the deletion itself are not reported.
 */
#include "rights/prune.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "base/unique_fd.hpp"
#include "remote/remote.hpp"
#include "remote/runner.hpp"
#include "rights/builds.hpp"
#include "rights/holder.hpp"

namespace corvex::rights {

namespace {

constexpr std::string_view kPruneAside = ".prune-";
// 30 days of 86,400 seconds each.
constexpr std::chrono::seconds kPruneAge{2'592'000};
constexpr std::size_t kPruneCandidates = 256;
constexpr std::chrono::seconds kHostDropLimit{600};
// Deeper trees are left (removal stops there) rather than risk running out
// of descriptors; cargo output is far shallower.
constexpr int kRemoveDepth = 256;

// Empty unless a test sets it, so removal checks it before calling. It has no lock: set it before
// a removal starts.
std::function<void(const std::string&)>& prune_hook() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

// O_NOFOLLOW guards only the last part of a path, so callers pass a single name and walk down one
// level at a time. A name with slashes could still pass through a link in the middle.
int prune_open_dir(int at, const char* name) {
    return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The names in an open folder, "." and ".." left out.
std::vector<std::string> prune_names(int dir) {
    std::vector<std::string> out;
    // closedir also closes the descriptor given to fdopendir, so a duplicate is handed over and
    // the caller's dir stays open. The duplicate shares its read position with dir, which is why
    // the stream is rewound before reading.
    int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return out;
    DIR* d = ::fdopendir(copy);
    if (!d) {
        ::close(copy);
        return out;
    }
    ::rewinddir(d);
    // The whole list is gathered before the caller deletes anything, so no folder is changed while
    // it is being read.
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") out.emplace_back(n);
    }
    ::closedir(d);
    return out;
}

// Removes `name` in the open folder `at` without following any link: a
// folder is entered by openat(O_NOFOLLOW) and emptied, anything else (a
// link included) is unlinked as it is. Errors are ignored.
void remove_tree_at(int at, const std::string& name, int depth) {
    if (prune_hook()) prune_hook()(name);
    UniqueFd dir(prune_open_dir(at, name.c_str()));
    if (!dir) {
        // These two errors mean the name is a file or a link, so it is unlinked. Others, such as
        // missing permission, leave it alone.
        if (errno == ENOTDIR || errno == ELOOP) (void)::unlinkat(at, name.c_str(), 0);
        return;
    }
    // Each level keeps its descriptor open during the recursion. A folder at depth 256 is left
    // unemptied, so the folders above it are not empty either and their final removal fails.
    if (depth >= kRemoveDepth) return;
    for (const auto& entry : prune_names(dir.get())) {
        struct stat st{};
        if (::fstatat(dir.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // The entry may change after fstatat. The recursive call opens the name afresh, so a
            // folder swapped for a link is unlinked instead of entered.
            remove_tree_at(dir.get(), entry, depth + 1);
        } else {
            (void)::unlinkat(dir.get(), entry.c_str(), 0);
        }
    }
    (void)::unlinkat(at, name.c_str(), AT_REMOVEDIR);
}

bool remove_aside_at(int parent, std::string_view name) {
    const std::string from(name);
    const std::string to = std::string(kPruneAside) + from;
    // The rename frees the key's name in a single step, so a new build can create it again while
    // the old tree is still being deleted. If a non-empty folder already has the aside name, the
    // rename fails and nothing is deleted.
    if (::renameat(parent, from.c_str(), parent, to.c_str()) != 0) return false;
    remove_tree_at(parent, to, 0);
    return true;
}

// A real folder (no link) named `name` in the open folder.
bool plain_folder_at(int at, const std::string& name) {
    struct stat st{};
    return ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// The open "builds" of the data folder, entered without following a link.
UniqueFd open_builds(const fs::path& data_dir) {
    UniqueFd data(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!data) return UniqueFd();
    return UniqueFd(prune_open_dir(data.get(), "builds"));
}

// The modification time of `parts` below the open folder, no level followed.
std::optional<std::chrono::system_clock::time_point> probe_time(int base, std::initializer_list<const char*> parts) {
    UniqueFd held;
    int at = base;
    const char* last = nullptr;
    std::size_t i = 0;
    for (const char* part : parts) {
        if (++i == parts.size()) {
            last = part;
            break;
        }
        // openat runs before the assignment replaces held, so the parent descriptor in at is still
        // open when it is used. O_PATH is enough because the folder is only passed through, not
        // read.
        held = UniqueFd(::openat(at, part, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!held) return std::nullopt;
        at = held.get();
    }
    struct stat st{};
    if (::fstatat(at, last, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// A folder's modification time changes when entries directly in it come or go, not when something
// deeper changes, so the newest of several spots counts. If the top is 40 days old but debug/deps
// is 2 days old, the last use was 2 days ago.
std::optional<std::chrono::system_clock::time_point> last_use(int builds, const std::string& name) {
    UniqueFd dir(prune_open_dir(builds, name.c_str()));
    if (!dir) return std::nullopt;
    std::optional<std::chrono::system_clock::time_point> newest;
    auto take = [&](std::optional<std::chrono::system_clock::time_point> t) {
        if (t && (!newest || *t > *newest)) newest = t;
    };
    struct stat st{};
    if (::fstat(dir.get(), &st) == 0) {
        take(std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))));
    }
    const int d = dir.get();
    take(probe_time(d, {"cargo-target"}));
    take(probe_time(d, {"cargo-target", "debug"}));
    take(probe_time(d, {"cargo-target", "debug", "deps"}));
    take(probe_time(d, {"cargo-target", "debug", ".fingerprint"}));
    take(probe_time(d, {"cargo-target", "release"}));
    take(probe_time(d, {"cargo-target", "release", "deps"}));
    take(probe_time(d, {"cargo-target", "release", ".fingerprint"}));
    return newest;
}

}  // namespace

std::vector<std::string> prune_builds_at(const fs::path& data_dir, std::chrono::seconds max_age,
                                         std::size_t max_candidates, const std::set<std::string>& keep,
                                         std::chrono::system_clock::time_point now) {
    std::vector<std::string> removed;
    UniqueFd builds = open_builds(data_dir);
    if (!builds) return removed;
    std::size_t judged = 0;
    for (const auto& name : prune_names(builds.get())) {
        // Leftovers go whatever their age and do not count towards max_candidates. The rest of the
        // name must still be key-shaped, so other entries with this prefix stay.
        if (name.starts_with(kPruneAside)) {
            if (build_key_shaped(std::string_view(name).substr(kPruneAside.size())) && plain_folder_at(builds.get(), name))
                remove_tree_at(builds.get(), name, 0);
            continue;
        }
        if (!build_key_shaped(name) || !plain_folder_at(builds.get(), name)) continue;
        // The count includes folders that are then kept, which bounds the work of a pass. Reaching
        // it ends the loop, so leftovers listed later wait for another pass.
        if (judged == max_candidates) break;
        ++judged;
        if (keep.contains(name)) continue;
        auto used = last_use(builds.get(), name);
        // A folder that cannot be opened, or whose time lies in the future, gives no usable age
        // and stays.
        if (!used || *used > now) continue;
        // Strictly older: with a limit of 30 days, a folder last used exactly 30 days ago stays. A
        // name is answered once its rename worked, even if the deletion then stops partway.
        if (now - *used > max_age && remove_aside_at(builds.get(), name)) removed.push_back(name);
    }
    return removed;
}

std::vector<std::string> prune_builds(const fs::path& data_dir, std::chrono::seconds max_age,
                                      std::size_t max_candidates, const std::set<std::string>& keep) {
    return prune_builds_at(data_dir, max_age, max_candidates, keep, std::chrono::system_clock::now());
}

void prune_builds_in_background(const fs::path& data_dir) {
    try {
        // The path is copied because the detached thread can outlive the caller's reference.
        std::thread([data_dir] {
            for (const auto& name : prune_builds(data_dir, kPruneAge, kPruneCandidates, {}))
                std::fprintf(stderr, "removed the unused build folder %s\n", name.c_str());
        }).detach();
    } catch (const std::system_error&) {
        // No thread: the folders wait for the next start.
    }
}

bool remove_aside(const fs::path& parent, std::string_view name) {
    UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return false;
    return remove_aside_at(dir.get(), name);
}

std::optional<std::string> drop_worktree_build(const fs::path& data_dir, std::string_view worktree,
                                               std::string_view common) {
    struct stat st{};
    // lstat also succeeds on a dangling link, so that too counts as a worktree still in place and
    // keeps the build folder.
    if (::lstat(std::string(worktree).c_str(), &st) == 0) return std::nullopt;
    auto key = worktree_build_key(common, worktree);
    if (!key) return std::nullopt;
    UniqueFd builds = open_builds(data_dir);
    if (!builds || !plain_folder_at(builds.get(), *key)) return std::nullopt;
    if (!remove_aside_at(builds.get(), *key)) return std::nullopt;
    return key;
}

std::optional<std::string> remote_build_drop(std::string_view root, std::string_view worktree,
                                             std::string_view common) {
    auto key = worktree_build_key(common, worktree);
    if (!key || !build_key_shaped(*key)) return std::nullopt;
    // $1 is the app folder, $2 the build folder's name and $3 the worktree. The script stops if
    // the worktree exists, the app folder is not the user's own, or the aside name is taken; a
    // build folder that is already gone counts as success. Comparing pwd -P with the expected path
    // shows that no link was followed. The check is repeated after mv, because the folder could
    // have been replaced between the first check and the rename, and only then does rm run.
    static constexpr std::string_view kDrop =
        "[ -e \"$3\" ] && exit 1; cd -P -- \"$1\" 2>/dev/null || exit 1; r=$(pwd -P) || exit 1; [ -O . ] || exit 1; "
        "a=\".prune-$2\"; [ -e \"$a\" ] || [ -L \"$a\" ] && exit 1; [ -L \"$2\" ] && exit 1; [ -d \"$2\" ] || exit 0; "
        "(cd -P -- \"$2\" 2>/dev/null && [ \"$(pwd -P)\" = \"$r/$2\" ] && [ -O . ]) || exit 1; mv -- \"$2\" \"$a\" || "
        "exit 1; [ -L \"$a\" ] && exit 1; (cd -P -- \"$a\" 2>/dev/null && [ \"$(pwd -P)\" = \"$r/$a\" ] && [ -O . ]) "
        "|| exit 1; cd -P -- \"$r\" && [ \"$(pwd -P)\" = \"$r\" ] && rm -rf -- \"./$a\"";
    // root stays unquoted so the host's shell can expand it. The word sh becomes $0, which makes
    // the next three arguments $1 to $3.
    return "/bin/sh -c " + remote::sq(kDrop) + " sh " + std::string(root) + " " + remote::sq("build-" + *key) + " " +
           remote::sq(worktree);
}

std::optional<std::pair<std::string, std::string>> build_section(std::string_view answer) {
    std::vector<std::string_view> lines;
    // The bound includes the end, so text ending in a newline yields a last empty line: "a\n"
    // gives "a" and "".
    for (std::size_t start = 0; start <= answer.size();) {
        auto nl = answer.find('\n', start);
        if (nl == std::string_view::npos) nl = answer.size();
        lines.push_back(answer.substr(start, nl - start));
        start = nl + 1;
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] != "@@build") continue;
        // The first marker decides: if its two lines are missing, empty or not absolute, no later
        // section is tried. The lines "@@build", "/w/a", "/w/.git" give the pair /w/a and /w/.git.
        if (i + 2 >= lines.size()) return std::nullopt;
        auto top = lines[i + 1], common = lines[i + 2];
        if (top.empty() || common.empty() || top.front() != '/' || common.front() != '/') return std::nullopt;
        return std::pair{std::string(top), std::string(common)};
    }
    return std::nullopt;
}

void drop_build_later(const fs::path& data_dir, const std::optional<std::string>& host, std::string_view answer) {
    auto section = build_section(answer);
    if (!section) return;
    // Captured by value, since answer and the references belong to the caller and the work may run
    // after it returns.
    auto work = [data_dir, host, top = section->first, common = section->second] {
        if (!host || host->empty() || *host == "local") {
            if (auto key = drop_worktree_build(data_dir, top, common))
                std::fprintf(stderr, "removed the build folder %s of the removed worktree\n", key->c_str());
            return;
        }
        const std::string root = remote::rexpr("~/.local/share/cloud-remote");
        if (auto line = remote_build_drop(root, top, common)) (void)remote::run(*host, *line, kHostDropLimit);
    };
    // On a host the exit ends a drop still going. Without a thread (or at
    // the quit) the folder stays; the start-up prune removes it once unused.
    if (host && !host->empty() && *host != "local") {
        (void)remote::in_background(std::move(work));
        return;
    }
    try {
        std::thread(std::move(work)).detach();
    } catch (const std::system_error&) {
    }
}

namespace testing {
void before_entering(std::function<void(const std::string& name)> hook) { prune_hook() = std::move(hook); }
}  // namespace testing

}  // namespace corvex::rights
