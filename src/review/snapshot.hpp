// Snapshots of a worktree: a git tree of the worktree's whole present content
// (committed or not, untracked files that git does not ignore included,
// untracked files over 20 MiB left out), written through a private copy of
// the index so that the worktree, its real index (bytes and mtime), HEAD, the
// refs and the configuration stay as they were. Only objects are added; no
// ref points at them. Untracked, unignored files (an unignored `.env`, say)
// are thereby stored as git objects in the repository.
//
// Also the review's git runners, the top folder of a folder, the identity of
// a place and worktree, and the process-wide tables of the latest snapshots,
// the sessions' hosts and the agents' running shell commands. Everything
// blocks: call it from the blocking pool or a worker thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/poison_lock.hpp"
#include "hostfs/hostfs.hpp"
#include "review/store.hpp"

namespace corvex::review {

namespace fs = std::filesystem;

// Untracked files larger than this are left out of snapshots.
inline constexpr std::uint64_t kBigFile = 20u << 20;

// Runs git in `folder` at the place, with `index` as GIT_INDEX_FILE when
// given: its standard output; a non-zero exit gives git's trimmed standard
// error (possibly empty) as the error.
[[nodiscard]] Result<std::string> git_idx(const hostfs::At& at, const fs::path& folder,
                                          const std::vector<std::string>& args,
                                          const std::optional<fs::path>& index);
// `git_idx` without a private index, decoded (invalid bytes replaced) and trimmed.
[[nodiscard]] Result<std::string> git_line(const hostfs::At& at, const fs::path& folder,
                                           const std::vector<std::string>& args);

// The worktree's top folder of `folder`; none for an empty text, a path that
// is no folder at the place, or a folder outside any git worktree.
std::optional<std::string> toplevel(const hostfs::At& at, std::string_view folder);

// Gives `to` the modification time of `from`; failures are ignored.
void keep_mtime(const fs::path& from, const fs::path& to);

// Those of the worktree-relative `paths` that are regular files (a link is
// not followed) larger than 20 MiB, in order.
std::vector<std::string> big_files(const hostfs::At& at, const fs::path& root, const std::vector<std::string>& paths);
bool too_big_untracked(const hostfs::At& at, const fs::path& root, const std::string& path);

// The tree id of the worktree's whole present content (40 to 64 hexadecimal
// digits). Errors: git's (a folder outside a worktree), "review store not
// ready", "git write-tree gave no tree".
[[nodiscard]] Result<std::string> snapshot(const hostfs::At& at, const fs::path& root);

// A snapshot and what `git diff-tree -r -z --no-renames --raw --numstat
// <since> <tree>` prints for it, read while the tree is written. None when it
// was not read that way (on a host; an attributes or modules file among the
// changed or untracked names; git failed there): ask diff-tree then.
struct Snap {
    std::string tree;
    std::optional<std::string> listing;
};
[[nodiscard]] Result<Snap> snapshot_listing(const hostfs::At& at, const fs::path& root, const std::string& since);

// A worktree at a place: the host alias (none: this computer) and the top folder.
using PlaceKey = std::pair<std::optional<std::string>, std::string>;
PlaceKey place_key(const std::optional<std::string>& host, const fs::path& root);

// Whether a record belongs to this place and top folder.
bool same_place(const Index& index, const std::optional<std::string>& host, const fs::path& root);

// The latest snapshot of a worktree and when it was taken (ms since 1970).
struct Recent {
    std::string tree;
    std::uint64_t at_ms = 0;
};
std::optional<Recent> recent(const std::optional<std::string>& host, const fs::path& root);

// Notes that session `id` works at `host` (none: this computer).
void note_host(const std::string& id, const std::optional<std::string>& host);
// The noted host of a session: none when the session was never noted; a
// noted session on this computer gives an inner none.
std::optional<std::optional<std::string>> noted_host(const std::string& id);

// One running shell command of an agent.
struct Shell {
    PlaceKey place;
    std::string tree;  // the snapshot when it started
    std::uint64_t started_ms = 0;
};
// Keyed by (session id, tool use id).
using ShellTable = std::map<std::pair<std::string, std::string>, Shell>;
Poisonable<ShellTable>& shells();

// The real path of `path` at the place (links resolved), or none.
std::optional<fs::path> real_path(const hostfs::At& at, const fs::path& path);

}  // namespace corvex::review
