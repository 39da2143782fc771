// The project's file list for the editor's file pane and quick open: git's
// own view (tracked and untracked-not-ignored files, less those deleted from
// the work tree) or, where git cannot answer, a bounded walk of the folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "hostfs/hostfs.hpp"

namespace corvex::code {

namespace fs = std::filesystem;

inline constexpr std::size_t kTreeMax = 50'000;
inline constexpr int kWalkDepth = 12;

// {"files": sorted relative paths (at most 50,000), "truncated", "source":
// "git" | "walk"}. Errors: only those of `root_of`.
[[nodiscard]] Result<Json> tree(const hostfs::At& at, std::string_view folder);

// git's standard output when it ran at the place and exited 0.
std::optional<std::string> git(const hostfs::At& at, const fs::path& folder, const std::vector<std::string>& args);

// Lists `folder` and recurses to depth 12, appending project-relative file
// paths; skips links, folders named ".*", "dist", "venv", "build", "target",
// "__pycache__", "node_modules" and files named ".DS_Store". True when it
// stopped because the list was full.
bool walk(const hostfs::At& at, const fs::path& project, const fs::path& folder, std::vector<std::string>& files,
          int depth);

}  // namespace corvex::code
