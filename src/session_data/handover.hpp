// The native side of a hand-over: the git facts of a session's worktree at
// this moment (branch, commits, files changed against the main line, a
// bounded patch, a tree of the uncommitted work), and the checked storage
// of the finished record as the companion's project knowledge.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "hostfs/hostfs.hpp"

namespace corvex::command {
class Host;
}  // namespace corvex::command

namespace corvex::handover {

namespace fs = std::filesystem;

// The worktree reads a hand-over takes from the turn review: the review's
// store readied for the app, the worktree's top folder of a folder, and the
// tree of its whole present content. The review sits above this folder, so
// whoever registers the commands hands them in; with empty members `state`
// fails with "review store not ready".
struct Snapshots {
    std::function<void(const command::Host&)> init;
    std::function<std::optional<std::string>(const hostfs::At&, std::string_view)> toplevel;
    std::function<Result<std::string>(const hostfs::At&, const fs::path&)> snapshot;
};

inline constexpr std::size_t kPatchMax = 12'000;
inline constexpr std::size_t kRecordMax = 4'000;
inline constexpr std::string_view kSchema = "cloud.handover/1";

// git's standard output, or its standard error as the error for a non-zero exit.
[[nodiscard]] Result<std::string> git(const hostfs::At& at, const fs::path& folder,
                                      const std::vector<std::string>& args);
// `git` decoded and trimmed; none on any error or for an empty answer.
std::optional<std::string> line(const hostfs::At& at, const fs::path& folder, const std::vector<std::string>& args);

// The git state document {root, branch, base, head, tree, files, uncommitted,
// patch, patch_cut}. Errors: "The session's folder is not a git worktree.",
// the snapshot's, git's.
[[nodiscard]] Result<Json> state(const hostfs::At& at, std::string_view folder, const Snapshots& reads);

// The changed files of `git diff --numstat -z -M` output, in git's order:
// {p, a, d}, a rename under its new path, a binary file with null counts.
Json numstat_files(std::string_view output);

// The parsed record and its knowledge key ("handover-<id>"), or the first
// refusal: length, JSON, schema, id.
[[nodiscard]] Result<std::pair<Json, std::string>> checked(std::string_view text);

// `folder` when it names an existing folder, else the home folder.
fs::path project(std::string_view folder);

// Checks and stores the record as project knowledge; the save answer
// {ok, confirmed, key, project, message}, or the check's or companion's sentence.
[[nodiscard]] Result<Json> save(std::string_view cwd, std::string_view record);

}  // namespace corvex::handover
