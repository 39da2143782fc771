// Reject and undo: one file of a closed turn put back as it was before the
// turn, with an undo record holding what the reject replaced; a reject taken
// back by its token while nobody changed the file since.
//
// On this computer every read, write and removal of the worktree file goes
// beneath the worktree's top folder without following a link on the way
// (`nofollow`), so a folder of the worktree turned into a link cannot send
// the write or removal outside the project. Undo files are 0700/0600 and
// created new: they hold rejected files, secrets included.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "hostfs/hostfs.hpp"
#include "review/turns.hpp"

namespace corvex::review {

namespace fs = std::filesystem;

// The most undo records kept, and how often (every this many writes,
// starting with the first) the folder is pruned.
inline constexpr std::size_t kUndoKept = 200;
inline constexpr std::uint32_t kPruneEvery = 25;

// The plain components of a worktree-relative path: none of them a root, a
// drive, ".." or a leading "."; a "." elsewhere and empty components are
// skipped. Error: "not a path inside the worktree".
[[nodiscard]] Result<std::vector<std::string>> inside_parts(const std::string& path);
// `root` joined with the plain components of `path`.
[[nodiscard]] Result<fs::path> inside(const fs::path& root, const std::string& path);

// Puts `path` of turn `turn` back as it was at the turn's start: the undo
// token, or the refusal ("changed-since" is a code word for the front end;
// `force` puts the file back anyway).
[[nodiscard]] Result<std::string> reject_file(const std::string& id, std::uint32_t turn, const std::string& path,
                                              bool force);

// Takes a reject back: the absolute path of the file put back.
[[nodiscard]] Result<std::string> undo(const std::string& token);

// None when nothing blocks changing `path` in the worktree `root`; else the
// sentence why (an agent's command runs there, or an open turn touched it).
[[nodiscard]] Result<std::optional<std::string>> busy_with(const hostfs::At& at, const fs::path& root,
                                                           const std::string& path);

// None, or "Another session is working in this folder — try again when it
// has finished." when a session other than `id` works in the worktree.
std::optional<std::string> worktree_busy(const hostfs::At& at, const fs::path& root, const std::string& id);

// Whether the file at `abs` (worktree-relative `path`) still holds what the
// tree entry records; with no entry, whether there is no file.
bool unchanged_since(const hostfs::At& at, const fs::path& root, const fs::path& abs, const std::string& path,
                     const std::optional<TreeEntry>& entry);

// Counts one undo record written and, at the 1st, 26th, 51st ... count,
// cuts the undo folder down to the newest 200 records (by modification time,
// then path). Failures are ignored.
void prune_undo();

namespace testing {
void reset_undo_writes();
}  // namespace testing

}  // namespace corvex::review
