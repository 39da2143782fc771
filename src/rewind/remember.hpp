// Turn checkpoints: before each prompt of a session on this computer the
// worktree's snapshot tree is committed under refs/corvex/turns/<session>/<n>
// and added to the session's rewind book; forgetting drops them again. Also
// the git routines going back shares with remembering.
//
// Refs are only ever created, never overwritten (`update-ref <ref> <commit>
// ""`): a number whose ref exists already moves on to the next, so a ref
// kept by forgetting (a partial saved state) is never replaced.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "rewind/book.hpp"
#include "rewind/op.hpp"

namespace corvex::rewind {

namespace fs = std::filesystem;

// The author and committer of checkpoint commits.
inline constexpr const char* kIdentityName = "Corvex";
inline constexpr const char* kIdentityEmail = "checkpoints@corvex.localhost";
inline constexpr const char* kPointMessage = "Corvex: the worktree before a prompt";
// Two remembers of one tree within this many milliseconds make one point.
inline constexpr std::uint64_t kSameTreeMs = 1500;

// What remembering does first in the worktree, under the book lock: finish
// what a killed going back left there (`recover_held`, handed in by the
// commands' start hook, since going back sits above remembering). None:
// nothing first.
using RecoverFirst = std::function<void(const fs::path& root)>;

// Records a checkpoint of the worktree `root` of session `id` before a
// prompt: the snapshot tree `tree`, taken at `at_ms` (ms since 1970). A host
// place does nothing. Never fails towards its caller: failures are written
// to stderr as "rewind: <message>".
void remember(const std::optional<std::string>& host, const std::string& id, const std::filesystem::path& root,
              const std::string& tree, std::uint64_t at_ms, const RecoverFirst& recover_first = {});

// The tree of all files of the worktree (untracked over 20 MiB left out),
// through a private index; the real index is not changed.
[[nodiscard]] Result<std::string> snap(const Op& op, const fs::path& folder);
// A new commit of `tree` ("Corvex" and our fixed address as author and committer).
[[nodiscard]] Result<std::string> commit_of(const Op& op, const fs::path& folder, const std::string& tree,
                                            const std::optional<std::string>& parent, const std::string& message);
// The commit HEAD names, or none.
std::optional<std::string> head(const Op& op, const fs::path& folder);
// "refs/corvex/turns/<session>/<name>".
std::string refname(std::string_view session, std::string_view name);
// Points `ref` at `commit` only when the ref does not exist yet. True when
// created; false when the ref exists already.
[[nodiscard]] Result<bool> create_ref(const Op& op, const fs::path& folder, const std::string& ref,
                                      const std::string& commit);

struct TreeOf {
    std::string tree;
    std::optional<std::string> head;
};
// The tree of point `number` (or of saved entry `number` with `undo`); "This
// point is no longer kept." when the book has none.
[[nodiscard]] Result<TreeOf> tree_of(const Book& book, bool undo, std::uint32_t number);

// Whether the file `file` (relative `path` in `root`) holds the blob `blob`
// of git mode `mode`.
[[nodiscard]] Result<bool> holds(const Op& op, const fs::path& root, const std::string& path,
                                 const std::string& mode, const std::string& blob, const fs::path& file);

// The session's book and its folder for going back. Errors: "There is
// nothing to go back to yet.", "The folder of this session is not there any
// more.", those of `load`.
struct Place {
    Book book;
    fs::path root;
};
[[nodiscard]] Result<Place> place(const std::string& session);
// Refuses a host: "Going back is only available for folders on this computer for now."
[[nodiscard]] Status local(const std::optional<std::string>& host);
// Whether both paths resolve (links followed) to the same canonical path.
bool same_entry(const fs::path& a, const fs::path& b);
// Up to three names (relative to `root` when inside it), then "<rest> more".
std::string named(const fs::path& root, const std::vector<fs::path>& paths);

// Deletes the session's refs (but those of partial saved states) and its book.
[[nodiscard]] Status forget(const std::string& session);

}  // namespace corvex::rewind
