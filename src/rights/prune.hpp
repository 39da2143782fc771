// Removing build folders: at start-up, those of "builds" unused for more
// than 30 days; after a release or close removed a worktree, that
// worktree's build folder, on a thread of its own (on a host through the
// host runner). A folder always leaves its key's name first, renamed to
// ".prune-<name>", and is then removed.
//
// Nothing here follows a link: "builds" and each folder below it are opened
// with O_NOFOLLOW relative to the one above, renames are renameat within the
// open "builds", and removal descends by openat(O_NOFOLLOW) and unlinkat, so
// a link met anywhere (or swapped in meanwhile) is removed as a link and
// nothing outside "builds" goes. The data folder itself is the caller's and
// may be reached through links.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvex::rights {

namespace fs = std::filesystem;

// Removes the build folders of data folder/"builds" whose newest probe is
// older than `max_age` (judging at most `max_candidates` of them, keeping
// the names in `keep`); also removes ".prune-<key>" leftovers. Answers the
// removed names.
std::vector<std::string> prune_builds(const fs::path& data_dir, std::chrono::seconds max_age,
                                      std::size_t max_candidates, const std::set<std::string>& keep);
// The same, judged at `now`.
std::vector<std::string> prune_builds_at(const fs::path& data_dir, std::chrono::seconds max_age,
                                         std::size_t max_candidates, const std::set<std::string>& keep,
                                         std::chrono::system_clock::time_point now);

// The start-up pass: 30 days, 256 candidates, on a thread of its own; logs
// "removed the unused build folder <name>" for each.
void prune_builds_in_background(const fs::path& data_dir);

// Renames parent/name to parent/".prune-<name>" and removes it with all its
// content; false when the rename failed (nothing removed).
bool remove_aside(const fs::path& parent, std::string_view name);

// Removes the worktree's build folder on this computer, once the worktree
// folder is gone; the key when its folder was moved aside.
std::optional<std::string> drop_worktree_build(const fs::path& data_dir, std::string_view worktree,
                                               std::string_view common);

// The host line that drops a worktree's build folder in the host app folder
// `root` (a shell expression, used as it is); none without a proper key.
std::optional<std::string> remote_build_drop(std::string_view root, std::string_view worktree,
                                             std::string_view common);

// The top folder and common git folder of the first "@@build" section of a
// release or close answer, when both are absolute.
std::optional<std::pair<std::string, std::string>> build_section(std::string_view answer);

namespace testing {
// Called with each folder's name just before removal enters it, so a test
// can swap a link into its place; empty restores nothing-called.
void before_entering(std::function<void(const std::string& name)> hook);
}  // namespace testing

}  // namespace corvex::rights
