/*
 * Decides which file an editor path means and whether it belongs to the project. `root_of` turns
 * the requested folder into its real path, and the other checks compare against that. `rel_of`
 * judges a path by its text, while `resolve_at` asks the file system and judges the real path, so
 * links are followed before the decision. `read_confined` then takes the root and file so found
 * and reads the bytes.
 */
#include "code/paths.hpp"

#include <cerrno>

#include "base/utf8.hpp"
#include "hostfs/link.hpp"
#include "platform/nofollow.hpp"

namespace corvex::code {

namespace {

// The components of a path, without the empty one a trailing separator makes.
std::vector<fs::path> path_parts(const fs::path& path) {
    std::vector<fs::path> out;
    for (const auto& part : path) {
        if (!part.empty()) out.push_back(part);
    }
    return out;
}

constexpr std::string_view kOutsideProject = "This file is outside the project.";

}  // namespace

std::string s(const fs::path& path) { return utf8::lossy(path.native()); }

// The comparison is textual and does not resolve "..": "/p/../x" counts as within "/p". Callers
// therefore pass real paths or, like `rel_of`, refuse ".." themselves.
bool within(const fs::path& path, const fs::path& root) {
    const auto p = path_parts(path);
    const auto r = path_parts(root);
    // An empty root holds nothing; without this test the loop would run zero times and accept
    // every path.
    if (r.empty() || p.size() < r.size()) return false;
    for (std::size_t i = 0; i < r.size(); ++i) {
        if (p[i] != r[i]) return false;
    }
    return true;
}

Result<fs::path> root_of(const hostfs::At& at, std::string_view root) {
    const std::string_view trimmed = utf8::trim(root);
    if (trimmed.empty()) return fail("No project folder.");
    const hostfs::Meta meta = at.stat(fs::path(std::string(trimmed)));
    // The real path is returned, not the given one, because files are later compared by their real
    // paths; a project opened through a link would otherwise seem to hold none of them.
    if (meta.exists && meta.dir && !meta.real.empty()) return fs::path(meta.real);
    if (!at.here() && hostfs::link(*at.alias()).reconnecting) return fail("offline: the host is reconnecting");
    return fail("The project folder is missing.");
}

Result<std::string> rel_of(const fs::path& root, std::string_view path) {
    const fs::path given{std::string(utf8::trim(path))};
    std::vector<fs::path> rest = path_parts(given);
    if (given.is_absolute()) {
        const auto r = path_parts(root);
        if (!within(given, root)) return fail(std::string(kOutsideProject));
        // With root "/p" and path "/p/src/a.c" the parts are "/", "p", "src" and "a.c"; the root's
        // two are erased, which leaves "src/a.c".
        rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(r.size()));
    }
    std::string out;
    for (const auto& part : rest) {
        const std::string name = part.native();
        if (name == ".") continue;
        if (name == ".." || name == "/" || part.has_root_name()) return fail(std::string(kOutsideProject));
        if (!out.empty()) out += '/';
        out += utf8::lossy(name);
    }
    if (out.empty()) return fail("No file.");
    return out;
}

Result<Resolved> resolve_at(const hostfs::At& at, std::string_view root, std::string_view path) {
    TRY(fs::path real_root, root_of(at, root));
    const std::string_view trimmed = utf8::trim(path);
    fs::path candidate;
    // An absolute path skips `rel_of`, so one that reaches the project through a link elsewhere is
    // still accepted if its real path lies inside.
    if (fs::path(std::string(trimmed)).is_absolute()) {
        candidate = fs::path(std::string(trimmed));
    } else {
        TRY(std::string rel, rel_of(real_root, trimmed));
        candidate = real_root / rel;
    }
    hostfs::Meta meta = at.stat(candidate);
    if (!meta.exists) return fail("The file is gone.");
    // This comes before the file test, so a path leading outside gets the same answer whether it
    // names a file or a folder.
    if (meta.real.empty() || !within(fs::path(meta.real), real_root)) return fail(std::string(kOutsideProject));
    if (!meta.file) return fail("This is not a file.");
    const fs::path abs(meta.real);
    // The name comes from the real path: a link inside the project is reported under its target's
    // name.
    std::string rel = s(abs.lexically_relative(real_root));
    for (char& c : rel) {
        if (c == '\\') c = '/';
    }
    if (rel.empty() || rel == ".") return fail("This is not a file.");
    return Resolved{abs, std::move(rel), std::move(meta)};
}

// "a/b.c" gives "a" and "b.c". A trailing slash adds no name, and an empty path gives an empty
// list.
std::vector<std::string> names_of(std::string_view rel) {
    std::vector<std::string> out;
    while (!rel.empty()) {
        const std::size_t slash = rel.find('/');
        out.emplace_back(rel.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rel.remove_prefix(slash + 1);
    }
    return out;
}

Result<std::string> read_confined(const hostfs::At& at, const fs::path& root_real, const fs::path& abs,
                                  std::uint64_t limit) {
    if (!at.here()) {
        auto bytes = at.read_all(abs, limit);
        if (!bytes) return fail(bytes.error().message);
        return std::move(*bytes);
    }
    // Checked before the relative path is made, since for a file outside the root that path would
    // climb with "..".
    if (!within(abs, root_real)) return fail(std::string(kOutsideProject));
    std::vector<std::string> names = names_of(s(abs.lexically_relative(root_real)));
    if (names.empty()) return fail("not a file");
    const std::string name = names.back();
    names.pop_back();
    auto read = nofollow::read_beneath(root_real, names, name, limit);
    if (read) return std::move(*read);
    using Kind = nofollow::ReadRefused::Kind;
    switch (read.error().kind) {
        case Kind::Missing: return fail("missing");
        case Kind::Component: return fail(std::string(kOutsideProject));
        case Kind::NotFile: return fail("not a file");
        case Kind::TooLarge: return fail("too large");
        case Kind::Io: break;
    }
    return fail(os_error_text(read.error().os_error));
}

// A NUL after the first `kBinaryProbe` bytes goes unnoticed, and an empty file is not binary.
bool looks_binary(std::string_view bytes) {
    return bytes.substr(0, std::min(bytes.size(), kBinaryProbe)).find('\0') != std::string_view::npos;
}

}  // namespace corvex::code
