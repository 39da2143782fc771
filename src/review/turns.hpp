// Turn marking and the review's reads: each mark snapshots the session's
// worktree and opens or closes a turn in its record; a closed turn gets its
// changed files counted once; the paths the agent touched (its file tools,
// its shell commands) decide which changes are its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "hostfs/hostfs.hpp"
#include "review/store.hpp"

namespace corvex::review {

namespace fs = std::filesystem;

// The most paths one touched list (and "loose") holds, and the most turns kept.
inline constexpr std::size_t kMaxTouched = 2000;
inline constexpr std::size_t kMaxTurns = 40;

// What a turn's start mark hands on besides its own record: the place's
// host alias, the session, the worktree, the start's snapshot tree and the
// time (ms since 1970). The turn checkpoints keep it (rewind/, which sits
// above, and is handed in by whoever registers the commands).
using StartHook = std::function<void(const std::optional<std::string>& host, const std::string& id,
                                     const fs::path& root, const std::string& tree, std::uint64_t at_ms)>;

// Marks a turn's "start" or "end" for session `id` working in `cwd`: the
// marked turn, or none (no worktree at `cwd`, nothing changed, another
// phase, or the closed turn was not kept). A closed turn whose change
// listing fails keeps its counts unset and is counted by the next mark.
[[nodiscard]] Result<std::optional<Turn>> mark(const hostfs::At& at, const std::string& id, const std::string& cwd,
                                               std::string_view phase, const StartHook& on_start = {});

// Records paths the agent touched (absolute, "~/..." or relative to `cwd`)
// in the open turn, or in "loose" when no turn is open. Nothing happens
// outside a worktree or when no path lies inside it.
[[nodiscard]] Status touch(const hostfs::At& at, const std::string& id, const std::string& cwd,
                           const std::vector<std::string>& paths);

// The worktree-relative form of one touched path, or none when it cannot be
// placed inside the worktree `top`.
std::optional<std::string> worktree_path(const hostfs::At& at, const std::string& top, const std::string& cwd,
                                         const std::string& path);

// The changed files between two trees, sorted by path; deletions of untracked
// files over 20 MiB that still exist are left out.
[[nodiscard]] Result<std::vector<FileChange>> changes(const hostfs::At& at, const fs::path& root,
                                                      const std::string& start, const std::string& end,
                                                      const std::vector<std::string>& touched);
// A fresh snapshot and `changes` from `start` to it. The snapshot's errors
// are the result's; the listing's stay in `changes`.
struct Now {
    std::string tree;
    Result<std::vector<FileChange>> changes;
};
[[nodiscard]] Result<Now> snapshot_changes(const hostfs::At& at, const fs::path& root, const std::string& start,
                                           const std::vector<std::string>& touched);
// The paths that differ between two trees, in git's order.
[[nodiscard]] Result<std::vector<std::string>> changed_paths(const hostfs::At& at, const fs::path& root,
                                                             const std::string& a, const std::string& b);

// Adds paths to the open turn's touched list, else to "loose"; no repeats,
// at most 2000.
void add_touched(Index& index, std::vector<std::string> paths);

// An entry of a tree.
struct TreeEntry {
    std::string mode;
    std::string object;
    std::optional<std::uint64_t> size;  // none for trees and submodules
    bool operator==(const TreeEntry&) const = default;
};
[[nodiscard]] Result<std::optional<TreeEntry>> entry(const hostfs::At& at, const fs::path& root,
                                                     const std::string& tree, const std::string& path);
// The bytes of `path` in `tree`, or none when it has no such entry.
[[nodiscard]] Result<std::optional<std::string>> blob(const hostfs::At& at, const fs::path& root,
                                                      const std::string& tree, const std::string& path);
std::optional<std::string> mode_in(const hostfs::At& at, const fs::path& root, const std::string& tree,
                                   const std::string& path);

// The present bytes of the file at `path`; none when there is none.
// Error: "The file cannot be read (<why>).".
[[nodiscard]] Result<std::optional<std::string>> current(const hostfs::At& at, const fs::path& path);

bool is_link(const hostfs::At& at, const fs::path& path);

// A copy of turn `n`, or "This turn is no longer kept.".
[[nodiscard]] Result<Turn> turn_of(const Index& index, std::uint32_t n);
// The turn's end tree, or a fresh snapshot while it is open.
[[nodiscard]] Result<std::string> end_or_now(const hostfs::At& at, const fs::path& root, const Turn& turn);

// The records of the sessions that worked in the worktree of `cwd` and have a
// turn with files of their own, in the folder's listing order.
[[nodiscard]] Result<std::vector<Index>> project(const hostfs::At& at, const std::string& cwd);

// What `review_files` answers: the changed files of turn `n`, sorted by path.
[[nodiscard]] Result<Json> files_json(const std::string& id, std::uint32_t n);
// What `review_turns` answers: the record, with "git" when `cwd` is given.
[[nodiscard]] Result<Json> turns_json(const std::string& id, const std::optional<std::string>& cwd,
                                      const hostfs::At& at);

}  // namespace corvex::review
