// Plain facts about a project folder on this computer, from git: whether it
// exists, whether it is (inside) a repository, its branch and its linked
// worktrees; and the top-level folder of the repository holding a folder.
//
// Every git run has a time limit and file-system monitors switched off, so a
// hung or slow git never pins a worker thread; a run that overruns counts as
// a run that failed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace corvex::project {

using namespace std::chrono_literals;

struct ProjectInfo {
    bool exists = false;
    bool repo = false;
    std::optional<std::string> branch;  // none on a detached head or without a repository
    std::uint64_t worktrees = 0;        // worktrees besides the main one (bare and prunable included)
    std::vector<std::string> worktree_paths;  // linked ones, without bare and prunable, in git's order
    bool git_missing = false;  // git could not be started: nothing reads as a repository

    // {"exists", "repo", "branch", "worktrees", "worktree_paths"} in this order,
    // then "git_missing": true when git is missing.
    Json to_json() const;
    bool operator==(const ProjectInfo&) const = default;
};

struct GitOptions {
    std::chrono::milliseconds limit = 15s;
};

// Runs "git -c core.fsmonitor=false -C <root> <args...>". Its standard output
// (ill-formed UTF-8 replaced, trimmed at both ends; empty is an answer), or
// none when git cannot start, exits non-zero or overruns the limit.
std::optional<std::string> git(const std::filesystem::path& root, const std::vector<std::string>& args,
                               const GitOptions& options = {});

// `args` (a git subcommand and its arguments) as a run that the repository
// cannot turn into running its own programs: "-c core.fsmonitor=false" first,
// and "--no-textconv --no-ext-diff" after a diff, log, show or diff-tree.
std::vector<std::string> guarded_git_args(const std::vector<std::string>& args);

// The facts of `root`. A root that is not an existing folder answers the
// missing-folder facts without running git.
ProjectInfo info(const std::filesystem::path& root, const GitOptions& options = {});

// For each folder, in order, its repository's top-level folder; none outside
// a repository or when git prints anything but an absolute path.
std::vector<std::optional<std::string>> toplevels(const std::vector<std::filesystem::path>& folders,
                                                  const GitOptions& options = {});


}  // namespace corvex::project
