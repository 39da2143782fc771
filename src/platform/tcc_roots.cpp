/*
 * Decides which entries a folder listing shows and which of them may be probed for a ".git", so
 * that listing a folder does not reach into protected ones. An entry is first examined without
 * following links; its own path, and for a link its target, are then compared with the protected
 * folders before any call that would follow or enter it. The comparisons work on path text alone,
 * against folder forms resolved once when the roots are made.
 */
#include "platform/tcc_roots.hpp"

#include <sys/stat.h>

#include "base/utf8.hpp"

namespace corvex {

namespace fs = std::filesystem;

namespace {

// Components without the empty one a trailing slash leaves.
std::vector<fs::path> parts(const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& c : p) {
        // Iterating "/a/b/" yields "/", "a", "b" and an empty component; dropping the last makes
        // it equal to "/a/b".
        if (!c.empty()) out.push_back(c);
    }
    return out;
}

bool same_components(const fs::path& a, const fs::path& b) { return parts(a) == parts(b); }

// `path` lies in `prefix` (or is it), compared whole component by component.
bool starts_with(const fs::path& path, const fs::path& prefix) {
    auto p = parts(path), q = parts(prefix);
    // This check must come first, since `std::equal` reads as many components from `p` as `q` has.
    // Whole components keep "/h/Documents2" out of "/h/Documents".
    if (q.size() > p.size()) return false;
    return std::equal(q.begin(), q.end(), p.begin());
}

// `folder` joined with the first component of `path` below it, or `folder`
// itself when `path` is the folder; none when `path` does not lie in it.
std::optional<fs::path> child_within(const fs::path& path, const fs::path& folder, bool allow_self) {
    auto p = parts(path), q = parts(folder);
    if (q.size() > p.size() || !std::equal(q.begin(), q.end(), p.begin())) return std::nullopt;
    if (p.size() == q.size()) return allow_self ? std::optional<fs::path>(folder) : std::nullopt;
    // For folder /s and path /s/a/b this gives /s/a, so each child counts as a protected folder of
    // its own and browsing in one does not open its siblings.
    return folder / p[q.size()];
}

std::vector<fs::path> forms(const fs::path& p) {
    std::vector<fs::path> out{p};
    std::error_code ec;
    fs::path canon = fs::canonical(p, ec);
    // Both spellings are kept because later comparisons do not resolve links, and a path may
    // arrive in either. A folder that cannot be resolved keeps just its given form.
    if (!ec && !same_components(canon, p)) out.push_back(canon);
    return out;
}

}  // namespace

fs::path lexical_normal(const fs::path& path) {
    fs::path out = path.root_path();
    std::vector<fs::path> kept;
    for (const auto& c : path.relative_path()) {
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            // With nothing left to remove, ".." is dropped: "/a/../../b" becomes "/b".
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(c);
    }
    for (const auto& c : kept) out /= c;
    return out;
}

TccRoots TccRoots::make(const std::optional<fs::path>& home, const fs::path& second) {
    TccRoots r;
    if (home) r.m_home = forms(*home);
    r.m_second = forms(second);
    return r;
}

bool TccRoots::keep_out(const fs::path& base, const fs::path& raw) const {
    const fs::path path = lexical_normal(raw);
    std::optional<fs::path> protected_folder;
    for (const auto& h : m_home) {
        for (const char* name : {"Documents", "Desktop", "Downloads"}) {
            if (starts_with(path, h / name)) {
                protected_folder = h / name;
                break;
            }
        }
        if (protected_folder) break;
        for (const char* cloud : {"Mobile Documents", "CloudStorage"}) {
            if (auto r = child_within(path, h / "Library" / cloud, /*allow_self=*/true)) {
                protected_folder = r;
                break;
            }
        }
        if (protected_folder) break;
    }
    if (!protected_folder) {
        for (const auto& j : m_second) {
            // Unlike the cloud folders above, the second folder itself is not protected, only what
            // lies below it.
            if (auto r = child_within(path, j, /*allow_self=*/false)) {
                protected_folder = r;
                break;
            }
        }
    }
    if (!protected_folder) return false;
    // Listing /h keeps out /h/Documents, but listing /h/Documents/w does not keep out
    // /h/Documents/w/a.
    return !starts_with(base, *protected_folder);
}

bool TccRoots::keep_out_link(const fs::path& base, const fs::path& link) const {
    std::error_code ec;
    fs::path target = fs::read_symlink(link, ec);
    if (ec) return false;
    if (target.is_relative()) {
        if (!link.has_parent_path()) return false;
        target = link.parent_path() / target;
    }
    return keep_out(base, lexical_normal(target));
}

std::optional<ListedEntry> list_entry(const TccRoots* roots, const fs::path& base, const fs::path& entry) {
    std::string name = utf8::lossy(entry.filename().native());
    if (name.starts_with(".") || name.ends_with(".app")) return std::nullopt;
    struct stat st{};
    if (::lstat(entry.c_str(), &st) != 0) return std::nullopt;
    const bool is_dir = S_ISDIR(st.st_mode);
    const bool is_link = S_ISLNK(st.st_mode);
    // Following the link touches its target, so when roots are given this runs only after
    // `keep_out_link` has said no.
    auto leads_to_folder = [&] {
        struct stat target{};
        return ::stat(entry.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    };
    auto probe = [&] {
        struct stat git{};
        // Any kind of ".git" counts, including the plain file found in a linked worktree.
        return ListedEntry{name, ::stat((entry / ".git").c_str(), &git) == 0};
    };
    if (roots) {
        if (roots->keep_out(base, entry)) {
            // A kept-out link is listed without learning whether it leads to a folder, as finding
            // out would mean following it.
            if (is_dir || is_link) return ListedEntry{name, false};
            return std::nullopt;
        }
        if (is_link) {
            if (roots->keep_out_link(base, entry)) return ListedEntry{name, false};
            if (leads_to_folder()) return probe();
            return std::nullopt;
        }
        if (is_dir) return probe();
        return std::nullopt;
    }
    if (is_dir || (is_link && leads_to_folder())) return probe();
    return std::nullopt;
}

}  // namespace corvex
