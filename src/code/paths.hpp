// The editor's project confinement: which folder a request works in, and
// which files inside it an editor path may name. Every editor operation
// (reads, saves, tree, listing, search context) goes through these, and the
// language servers take their project folder from `root_of`.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "hostfs/hostfs.hpp"

namespace corvex::code {

namespace fs = std::filesystem;

// What `resolve_at` found: the real file, its project-relative name ("/"
// between names, never empty) and the facts of the one stat made.
struct Resolved {
    fs::path abs;
    std::string rel;
    hostfs::Meta meta;
};

// The path as text, ill-formed sequences replaced.
std::string s(const fs::path& path);

// Whether `path` lies at or under `root`, compared as whole components
// ("/p" never holds "/p2").
bool within(const fs::path& path, const fs::path& root);

// The trimmed folder's real path at the place when it is an existing folder.
// Errors: "No project folder.", "offline: the host is reconnecting", "The
// project folder is missing.".
[[nodiscard]] Result<fs::path> root_of(const hostfs::At& at, std::string_view root);

// The editor path made project-relative by its text alone (no file system):
// an absolute path must begin with `root`; "." is skipped; "..", a root or
// a prefix fail with "This file is outside the project."; no names left
// fails with "No file.".
[[nodiscard]] Result<std::string> rel_of(const fs::path& root, std::string_view path);

// The real regular file the editor path names inside the project. Errors:
// those of `root_of` and `rel_of`, "The file is gone.", "This file is outside
// the project." (its real path leaves the project, links included), "This is
// not a file.".
[[nodiscard]] Result<Resolved> resolve_at(const hostfs::At& at, std::string_view root, std::string_view path);

// The names of a project-relative "/" path.
std::vector<std::string> names_of(std::string_view rel);

// Reads a resolved file whole, at most `limit` bytes ("too large" beyond).
// On this computer by a walk from the project's real path that follows no
// link, so a link swapped in after the resolve is refused ("This file is
// outside the project."); on a host through the file service. Other errors:
// "missing", "not a file", the system's or host's text.
[[nodiscard]] Result<std::string> read_confined(const hostfs::At& at, const fs::path& root_real,
                                                const fs::path& abs, std::uint64_t limit);

// The most the editor reads of one file: 5 MiB.
inline constexpr std::uint64_t kTextMax = 5'242'880;
// The binary test looks at this many leading bytes for a NUL.
inline constexpr std::size_t kBinaryProbe = 8000;

bool looks_binary(std::string_view bytes);

}  // namespace corvex::code
