// The turn-review store's folder and the snapshots of a worktree: a git tree
// of the worktree's current files (committed or not, untracked files that git
// does not ignore included, untracked files over 20 MiB left out), written
// through a private copy of the index so that the worktree, its real index,
// HEAD, the refs and the configuration stay as they were.
//
// This computer only for now: a host place answers a sentence until the host
// file service lands. Everything blocks: call it from the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/hostfs.hpp"

namespace corvex::app {
class Host;
}

namespace corvex::review {

namespace fs = std::filesystem;

// Untracked files larger than this are left out of snapshots.
inline constexpr std::uint64_t kBigFile = 20u << 20;
// How long one git run may take.
inline constexpr std::chrono::seconds kGitLimit{60};

// Sets the store up once per process: "review" in the application's data
// folder, with its "undo" folder (0700) made. Without a data folder nothing
// is set and a later call tries again; the first folder set stays.
void init(const app::Host& app);
void init_at(const std::optional<fs::path>& data_dir);

// The review folder, or "review store not ready".
[[nodiscard]] Result<fs::path> dir();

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

// The tree id of the worktree's current files (40 to 64 hexadecimal digits).
// Errors: git's (a folder outside a worktree), "review store not ready",
// "git write-tree gave no tree".
[[nodiscard]] Result<std::string> snapshot(const hostfs::At& at, const fs::path& root);

// The latest snapshot of a worktree and when it was taken (ms since 1970).
struct Recent {
    std::string tree;
    std::uint64_t at_ms = 0;
};
std::optional<Recent> recent(const std::optional<std::string>& host, const fs::path& root);

}  // namespace corvex::review
