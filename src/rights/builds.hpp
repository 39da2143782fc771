// Shared build folders on this computer: the build keys that name them, the
// check whether the person or the project configured a cargo target folder
// of their own, and the making of a worktree's build folder in the app's
// data folder ("builds/<worktree build key>/cargo-target").
//
// A build key is a name of at most 40 characters, "-" and sixteen
// lowercase hexadecimal digits of a BLAKE3 hash: the project key of the
// repository's common git folder, the worktree key of the project key and
// the worktree's top folder.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvex::rights {

namespace fs = std::filesystem;

// The project key of a path (the repository's common git folder); none for a
// path that is empty, relative, "/" alone, holds a line break or NUL, or has
// a ".." part.
std::optional<std::string> build_key(std::string_view path);

// The key of one worktree: the project key's name and the hash of the
// project key and the worktree's top folder.
std::optional<std::string> worktree_build_key(std::string_view common, std::string_view worktree);

// Whether a folder name has the shape of a build key.
bool build_key_shaped(std::string_view name);

// CARGO_HOME when set and not empty, else the home folder's ".cargo", else none.
std::optional<fs::path> cargo_home(const std::function<std::optional<std::string>(std::string_view)>& lookup);

// Whether a cargo configuration file that applies to `project` (its
// ".cargo/config.toml" and ".cargo/config" and those of every parent, then
// the cargo home's "config.toml" and "config") sets `key`.
bool cargo_config_sets(const std::optional<fs::path>& project, const std::optional<fs::path>& home,
                       std::string_view key);

// `cargo_config_sets` for "target-dir".
bool target_dir_configured(const std::optional<fs::path>& project, const std::optional<fs::path>& home);

// Whether one line of a cargo configuration file sets `key`.
bool config_line_sets(std::string_view line, std::string_view key);

// Makes or finds the build folder of the worktree that holds
// `worktree_folder`, touches it and answers it. Errors: "not a git
// repository", "the project's build folder would overlap the worktree", "no
// git repository for a build folder", the folder jail's refusals and the
// system's messages.
[[nodiscard]] Result<fs::path> local_build_dir(const fs::path& data_dir, const std::string& worktree_folder);

}  // namespace corvex::rights
