// Push, pull (fast-forward only) and fetch (with pruning) of the worktree in
// a folder on this computer, each one command line through `git::write` in
// the worktree's top folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace corvex::git {

// Pushes the checked-out branch to the branch of the same name: on its
// configured upstream, or with `set_upstream` on `remote` (default "origin")
// recording it as the upstream. An upstream of another name answers the coded
// error "UPSTREAM_DIFFERS:<remote>/<branch>" and pushes nothing.
[[nodiscard]] Result<std::string> push(const std::filesystem::path& cwd, bool set_upstream,
                                       const std::optional<std::string>& remote);
[[nodiscard]] Result<std::string> pull(const std::filesystem::path& cwd);
[[nodiscard]] Result<std::string> fetch(const std::filesystem::path& cwd);

}  // namespace corvex::git
