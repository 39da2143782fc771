// The editor's read side: a working file as the companion shows it (with its
// version token), the facts of many files, a file at a git revision and one
// folder level. Answers are JSON objects for the front end; errors are
// sentences for the person. All block: call them from the worker pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "hostfs/hostfs.hpp"

namespace corvex::code {

// {"path", "abs", "mtime_ms", "size"} and one tail: "too_large", "binary",
// "not_utf8", the text ("text", "hash" of the file's own bytes, "via",
// "readonly", a "note" when the companion withheld parts), or "refused"
// with a "note".
[[nodiscard]] Result<Json> read(const hostfs::At& at, std::string_view root, std::string_view path);

// One object per path for the first 200: {"path", "exists"} and, for a
// regular file inside the project (its real path, links followed), its
// "mtime_ms" and "size".
[[nodiscard]] Result<Json> stat(const hostfs::At& at, std::string_view root, const std::vector<std::string>& paths);
inline constexpr std::size_t kStatMax = 200;

// Whether a revision may be given to git: trimmed, not empty, not starting
// with "-", only ASCII letters, digits and "._/~^@{}-".
bool revision_ok(std::string_view rev);

// The file at a git revision, through the companion's shell tool (no direct
// git): {"path", "text", "readonly", "rev", "eol_unknown"[, "note"]}, or
// "too_large"/"binary", or a refusal {"path", "rev", "refused", "note"}.
[[nodiscard]] Result<Json> read_rev(const hostfs::At& at, std::string_view root, std::string_view rev,
                                    std::string_view path);

// True when a shell answer ends with "[exit:N]" and N is a non-zero integer.
bool shell_failed(std::string_view text);
// The output of a shell answer ("cli" loses one final line feed), or none
// when its exit marker is non-zero.
std::optional<std::string> shell_output(std::string_view text, std::string_view via);

// One folder level as the companion's tree tool lists it:
// {"available": true, "entries": [{"name", "dir"}], "via"} or
// {"available": false, "why"}.
[[nodiscard]] Result<Json> dir_list(const hostfs::At& at, std::string_view root, std::string_view path);
// The entries of a `ctx_tree` text of depth 1 (".git" left out).
Json tree_entries(std::string_view text);

}  // namespace corvex::code
