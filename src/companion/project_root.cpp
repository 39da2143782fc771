/*
 * Decides which folder a companion session is scoped to, and leaves a marker file where that
 * folder has none. A given path is made canonical, exchanged for the main checkout when it is a
 * matching git worktree, and then refused if the limits call it too broad. The limits are gathered
 * from the environment for each decision, so nothing is cached here. Paths are compared as text,
 * component by component, which is why links are resolved beforehand. Marking a folder starts from
 * the same root decision, so a folder without a root gets no marker.
 */
#include "companion/project_root.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "base/state_file.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "platform/nofollow.hpp"
#include "platform/platform.hpp"

namespace corvex::companion {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 9> AGENT_FOLDERS{".claude",  ".codex",    ".codebuddy",
                                                        ".codewhale", ".copilot", ".cursor",
                                                        ".windsurf", ".gemini",  ".lmstudio"};
// Having ".cor-vex.toml" in this list is what makes a second marking of the same folder create
// nothing.
constexpr std::array<std::string_view, 12> MARKERS{".git",          "Cargo.toml", "package.json", "go.mod",
                                                   "pyproject.toml", "setup.py",  "pom.xml",      "build.gradle",
                                                   "Makefile",      "project.godot", ".cor-vex.toml", ".planning"};
constexpr std::array<std::string_view, 4> VCS_FOLDERS{".git", ".hg", ".jj", ".svn"};

// The path's components; a trailing separator adds none.
std::vector<std::string> components(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p) {
        if (!part.empty()) out.push_back(part.string());
    }
    return out;
}

// Purely textual: "/tmp/" equals "/tmp", but a link and its target differ.
bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

// Whole components are compared, so "/home/an" is not a head of "/home/ann".
bool starts_with(const std::vector<std::string>& whole, const std::vector<std::string>& head) {
    return head.size() <= whole.size() && std::equal(head.begin(), head.end(), whole.begin());
}

// A small text file of a project (a worktree's ".git", a marker): a pipe, a
// device or a huge file in its place is not read.
std::optional<std::string> read_trimmed(const fs::path& file) {
    auto content = state_file::read_bytes(file, 64u << 10, state_file::Links::Follow);
    if (!content || !*content) return std::nullopt;
    return text::trimmed_ascii(**content);
}

std::optional<fs::path> canonical_of(const fs::path& p) {
    std::error_code ec;
    auto out = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return out;
}

// The main checkout for a worktree kept in "<main>-wt/<name>", when the
// worktree's git folder says it belongs to that checkout.
std::optional<fs::path> main_checkout_of(const fs::path& folder) {
    // For "/src/app-wt/fix" the candidate is "/src/app". The name alone proves nothing, so the git
    // files below must confirm it.
    const fs::path parent = folder.parent_path();
    const std::string parent_name = parent.filename().string();
    if (parent_name.size() < 3 || !parent_name.ends_with("-wt")) return std::nullopt;
    auto main = canonical_of(parent.parent_path() / parent_name.substr(0, parent_name.size() - 3));
    if (!main) return std::nullopt;
    // A worktree has a ".git" file with a "gitdir:" line; in an ordinary checkout ".git" is a
    // folder, which gives no text here.
    auto link = read_trimmed(folder / ".git");
    if (!link || !link->starts_with("gitdir:")) return std::nullopt;
    fs::path git_dir = text::trimmed_ascii(std::string_view(*link).substr(7));
    if (git_dir.is_relative()) git_dir = folder / git_dir;
    // "commondir" leads from the worktree's git folder to the shared one:
    // "/src/app/.git/worktrees/fix" with "../.." gives "/src/app/.git". Both sides are made
    // canonical before comparing, so links and ".." do not matter.
    auto common = read_trimmed(git_dir / "commondir");
    if (!common) return std::nullopt;
    fs::path common_dir = *common;
    if (common_dir.is_relative()) common_dir = git_dir / common_dir;
    auto common_real = canonical_of(common_dir);
    auto main_git = canonical_of(*main / ".git");
    if (!common_real || !main_git || *common_real != *main_git) return std::nullopt;
    return main;
}

bool holds_marker(const fs::path& folder) {
    std::error_code ec;
    for (auto name : MARKERS) {
        // The link itself is looked at, so a dangling link counts as a marker too. An entry that
        // cannot be examined counts as absent.
        if (fs::symlink_status(folder / name, ec).type() != fs::file_type::not_found && !ec) return true;
    }
    return false;
}

// Whether `candidate` or a folder above it, up to the first broad one, holds a marker.
bool marked_above(const fs::path& candidate, const Limits& limits) {
    for (fs::path at = candidate;; at = at.parent_path()) {
        // The broad test comes before the marker test, so a ".git" in the home folder does not
        // mark every project below it.
        if (limits.is_broad(at)) return false;
        if (holds_marker(at)) return true;
        if (at == at.parent_path()) return false;
    }
}

}  // namespace

fs::path resolved(const fs::path& path) { return canonical_of(path).value_or(path); }

Limits Limits::here() {
    Limits limits;
    const auto raw_home = platform::env_text("HOME");
    const bool has_home = raw_home && !raw_home->empty();
    if (has_home) limits.home = resolved(*raw_home);
    for (const char* p : {"/tmp", "/private/tmp", "/var/tmp", "/private/var/tmp", "/Users/Shared", "/Volumes"})
        limits.add(p);
    if (has_home) {
        // The unresolved home is used here because add stores the resolved form as well.
        const fs::path home = *raw_home;
        for (const char* rel : {".cor-vex", ".config/cor-vex", ".local/share/cor-vex", ".local/state/cor-vex",
                                ".cache/cor-vex"})
            limits.add(home / rel);
    }
    if (auto data = platform::env_text("COR_VEX_DATA_DIR"); data && !data->empty()) limits.add(*data);
    std::error_code ec;
    if (auto tmp = fs::temp_directory_path(ec); !ec) limits.add(tmp);
    return limits;
}

void Limits::add(const fs::path& path) {
    // Both forms are kept because a later path may come either way, as where "/tmp" is a link to
    // "/private/tmp".
    for (const fs::path& p : {path, resolved(path)}) {
        bool known = false;
        for (const auto& have : folders) known = known || same_path(have, p);
        if (!known) folders.push_back(p);
    }
}

bool Limits::is_broad(const fs::path& path) const {
    const auto parts = components(path);
    // A file-system root, or nothing at all.
    if (parts.empty() || (parts.size() == 1 && path.has_root_directory())) return true;
    // True for the home and what lies above it: with home "/home/ann", "/home" is broad and
    // "/home/ann/app" is not.
    if (home && starts_with(components(*home), parts)) return true;
    for (const auto& folder : folders) {
        if (same_path(folder, path)) return true;
    }
    if (same_path(path.parent_path(), "/Volumes")) return true;
    std::string slashed = path.string();
    for (char& c : slashed) {
        if (c == '\\') c = '/';
    }
    for (auto name : AGENT_FOLDERS) {
        const std::string needle = "/" + std::string(name);
        for (auto at = slashed.find(needle); at != std::string::npos; at = slashed.find(needle, at + 1)) {
            const std::string_view rest = std::string_view(slashed).substr(at + needle.size());
            // The name must fill a whole component: "/p/.cursor/x" matches, "/p/.cursorrules" does
            // not. The search then goes on to later occurrences.
            if (!rest.empty() && rest.front() != '/') continue;
            // An agent's worktree folder is a project of its own.
            constexpr std::string_view worktrees = "/worktrees/";
            // "/p/.claude/worktrees/fix" passes, while "/p/.claude/worktrees" itself stays broad.
            // Only this occurrence is excused: a further agent folder deeper in the path still
            // makes it broad.
            if (rest.starts_with(worktrees) && rest.size() > worktrees.size() && rest[worktrees.size()] != '/')
                continue;
            return true;
        }
    }
    return false;
}

std::optional<std::string> project_root_in(std::string_view folder, const Limits& limits) {
    const std::string_view given = utf8::trim(folder);
    if (given.empty() || given.front() == '~') return std::nullopt;
    auto real = canonical_of(fs::path(given));
    std::error_code ec;
    if (!real || !fs::is_directory(*real, ec)) return std::nullopt;
    // The broad test below judges the main checkout, not the worktree, since that is the folder
    // handed back.
    fs::path candidate = main_checkout_of(*real).value_or(*real);
    const std::string root = candidate.string();
    if (!utf8::valid(root) || limits.is_broad(candidate)) return std::nullopt;
    return root;
}

std::optional<std::string> project_root(std::string_view folder) { return project_root_in(folder, Limits::here()); }

std::vector<fs::path> ensure_project_marker(std::string_view folder) {
    std::vector<fs::path> created;
    const Limits limits = Limits::here();
    auto root = project_root_in(folder, limits);
    if (!root) return created;
    std::vector<fs::path> candidates{fs::path(*root)};
    // The folder differs from the root when it is a worktree. It needs its own broad test, because
    // only the root has passed one.
    if (auto own = canonical_of(fs::path(utf8::trim(folder)));
        own && utf8::valid(own->string()) && !same_path(*own, *root) && !limits.is_broad(*own))
        candidates.push_back(*own);
    for (const auto& candidate : candidates) {
        bool in_vcs = false;
        // Any component counts, so a folder inside a repository's own data, such as
        // "/src/app/.git/hooks", gets no marker.
        for (const auto& part : components(candidate)) {
            for (auto name : VCS_FOLDERS) in_vcs = in_vcs || part == name;
        }
        if (in_vcs || marked_above(candidate, limits)) continue;
        const fs::path marker = candidate / ".cor-vex.toml";
        // O_EXCL makes the check and the creation one step: an existing file is neither opened nor
        // emptied, and a marker another process made since the search above ends in EEXIST, which
        // is passed over quietly.
        const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) {
            ::close(fd);
            created.push_back(marker);
        } else if (const int err = errno; err != EEXIST) {
            std::fprintf(stderr, "project marker %s: %s\n", marker.c_str(), os_error_text(err).c_str());
        }
    }
    return created;
}

Result<std::vector<fs::path>> prepare_queen_dir(std::string_view folder) {
    // The folder must exist before it can be made canonical, so this comes first. A folder that
    // turns out to be broad is still a success, with an empty list.
    TRY_VOID(nofollow::make_folders(fs::path(folder)));
    return ensure_project_marker(folder);
}

}  // namespace corvex::companion
