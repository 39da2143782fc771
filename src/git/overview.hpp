// The Source Control view's picture of one folder, from one call: status with
// branch facts, the last 8 commits, the merge state, worktrees, remotes, the
// default branch and which forge and download tools are installed. Reads
// only; every git call that fails leaves its part of the answer empty.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "git/status.hpp"

namespace corvex::git {

// {repo: true, root, branch, merging, files, worktrees, remotes,
// defaultBranch, log, tools} for a folder inside a repository, else
// {repo: false}, with gitMissing: true when git cannot be started at all.
// Never fails.
Json overview(const std::filesystem::path& folder);
// The same answer as JSON text on one line, its file entries written straight
// from git's output (`status_text`): the command answers with this.
std::string overview_text(const std::filesystem::path& folder);

// The overview's status step: `git status` in `top`, its output read into
// `status_text`'s answer piece by piece while git writes it. Errors as `git`'s.
Result<StatusText> status_step(const std::filesystem::path& top);

// The commit objects {sha, subject, author, at} of `git log` output in the
// format "%h%x1f%s%x1f%an%x1f%ct"; lines without exactly 4 fields are left out.
Json log_entries(std::string_view output);

// The worktree objects of `git worktree list --porcelain` output.
Json worktree_entries(std::string_view output);

// {gh, glab, curl}: whether each is installed, searched at most once a minute.
class ToolsCache {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;
    using Search = std::function<bool(std::string_view)>;
    static constexpr std::chrono::seconds kMaxAge{60};

    explicit ToolsCache(Search search, Now now = [] { return Clock::now(); });
    // The stored object while younger than 60 s, else a fresh one (searched
    // under the lock, so concurrent callers wait for one search).
    Json get();

private:
    Search m_search;
    Now m_now;
    std::mutex m_lock;
    std::optional<std::pair<Json, Clock::time_point>> m_slot;
};

// The process-wide tools object (`has_tool`).
Json tools();

}  // namespace corvex::git
