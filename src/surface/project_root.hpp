// The main checkout of a project folder, as git's common folder names it:
// the same answer for the main checkout and every linked worktree of it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvex::surface {

// How long the one git run may take before its group is ended.
inline constexpr std::chrono::seconds kRootGitLimit{15};

// Whether `folder` lies in one of the places a project is never looked for
// without the person's word: a path with a ".." component, the home's
// "Documents", "Desktop", "Downloads", "Library/Mobile Documents",
// "Library/CloudStorage", or "/Volumes" (whole components compared).
bool held_back(const std::filesystem::path& folder, const std::filesystem::path& home);

// None for a held-back folder (only when not `vouched` and a home is given);
// "-" for a path that is not an existing folder; else the main checkout from
// git's absolute common folder less its "/.git", or none when git cannot
// start, fails, overruns `kRootGitLimit` or names another kind of folder
// (a bare repository, a submodule's git folder).
std::optional<std::string> project_root_at(std::string_view folder, bool vouched,
                                           const std::optional<std::filesystem::path>& home);

namespace testing {
// Replaces the git time limit; zero restores it.
void set_root_git_limit(std::chrono::nanoseconds limit);
}  // namespace testing

}  // namespace corvex::surface
