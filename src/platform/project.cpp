/*
 * Answers questions about a folder by running git as a child process and reading the text it
 * prints. The single-command call and both fact finders go through one runner, which fixes the
 * leading options and folds a failed start, an overrun and a non-zero exit into an empty optional.
 * The folder facts are built in stages: a folder that fails one test returns at once, with the
 * later fields at their defaults. The argument guard stands apart: it only builds a list and runs
 * nothing.
 */
#include "platform/project.hpp"

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "platform/off_main.hpp"

namespace corvex::project {

namespace fs = std::filesystem;

namespace {

std::string trim(std::string_view s) { return std::string(text::trim_ascii(s)); }

// Drops one '\r' before each break. The views point into `text`, which must outlive them. Empty
// text gives one empty line, and "a\n" gives "a" and "", because the loop also runs with `pos`
// equal to the size.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    while (pos <= text.size()) {
        auto end = text.find('\n', pos);
        auto line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    return out;
}

constexpr std::string_view kWorktree = "worktree ";

// Its output, or none when git fails; `missing` is set when there was no git to start.
std::optional<std::string> run_git(const fs::path& root, const std::vector<std::string>& args,
                                   const GitOptions& options, bool* missing = nullptr) {
    process::Command c("git", {"-c", "core.fsmonitor=false", "-C", root.string()});
    for (const auto& a : args) c.arg(a);
    auto out = off_main::output_within(std::move(c), options.limit);
    // Only an ENOENT error marks git as missing; a git that ran and exited non-zero leaves the
    // flag untouched.
    if (!out && missing) *missing = out.error().os_errno == ENOENT;
    if (!out || !out->status.success()) return std::nullopt;
    return trim(utf8::lossy(out->out));
}

}  // namespace

std::vector<std::string> guarded_git_args(const std::vector<std::string>& args) {
    std::vector<std::string> out{"-c", "core.fsmonitor=false"};
    out.insert(out.end(), args.begin(), args.end());
    // Index 3 is just past the subcommand, which must therefore be the first element of `args`:
    // {"log", "-1"} becomes -c core.fsmonitor=false log --no-textconv --no-ext-diff -1.
    if (!args.empty() && (args[0] == "diff" || args[0] == "log" || args[0] == "show" || args[0] == "diff-tree" ||
                           args[0] == "diff-index"))
        out.insert(out.begin() + 3, {"--no-textconv", "--no-ext-diff"});
    return out;
}

Json ProjectInfo::to_json() const {
    Json j = Json::object();
    j["exists"] = exists;
    j["repo"] = repo;
    j["branch"] = branch ? Json(*branch) : Json(nullptr);
    j["worktrees"] = worktrees;
    j["worktree_paths"] = worktree_paths;
    if (git_missing) j["git_missing"] = true;
    return j;
}

std::optional<std::string> git(const fs::path& root, const std::vector<std::string>& args,
                               const GitOptions& options) {
    return run_git(root, args, options);
}

ProjectInfo info(const fs::path& root, const GitOptions& options) {
    ProjectInfo facts;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return facts;
    facts.exists = true;
    // Each run gets the full limit, so one call can last about three limits in all.
    if (!run_git(root, {"rev-parse", "--git-dir"}, options, &facts.git_missing)) return facts;
    facts.repo = true;

    std::string list = run_git(root, {"worktree", "list", "--porcelain"}, options).value_or("");
    auto branch = run_git(root, {"branch", "--show-current"}, options);
    // On a detached head git succeeds but prints nothing, so an empty answer has to be turned into
    // none here.
    if (branch && !branch->empty()) facts.branch = std::move(branch);

    std::uint64_t listed = 0;
    for (auto line : lines_of(list)) {
        if (line.size() >= kWorktree.size() && line.starts_with(kWorktree)) ++listed;
    }
    // The main worktree is listed too, so three matching lines give 2. The test for zero keeps the
    // unsigned count from wrapping when the listing failed.
    facts.worktrees = listed > 0 ? listed - 1 : 0;

    // Blocks are separated by a blank line; the first is the main worktree.
    std::vector<std::string_view> blocks;
    std::string_view rest(list);
    for (;;) {
        auto sep = rest.find("\n\n");
        blocks.push_back(rest.substr(0, sep));
        if (sep == std::string_view::npos) break;
        rest.remove_prefix(sep + 2);
    }
    // A failed listing leaves a single empty block, so this loop does not run.
    for (size_t b = 1; b < blocks.size(); ++b) {
        std::optional<std::string> path;
        bool first = true, skip = false;
        for (auto raw : lines_of(blocks[b])) {
            std::string line = trim(raw);
            if (line.empty()) continue;
            if (first) {
                first = false;
                if (line.size() < kWorktree.size() || !line.starts_with(kWorktree)) {
                    skip = true;
                    break;
                }
                path = line.substr(kWorktree.size());
                continue;
            }
            // Matched by prefix because git can print a reason after "prunable".
            if (line == "bare" || line.starts_with("prunable")) {
                skip = true;
                break;
            }
        }
        if (!skip && path) facts.worktree_paths.push_back(std::move(*path));
    }
    return facts;
}

std::vector<std::optional<std::string>> toplevels(const std::vector<fs::path>& folders, const GitOptions& options) {
    std::vector<std::optional<std::string>> out;
    out.reserve(folders.size());
    for (const auto& folder : folders) {
        auto top = run_git(folder, {"rev-parse", "--show-toplevel"}, options);
        // A folder without an answer still gets its slot, so result i belongs to folder i.
        if (top && !top->empty() && top->front() == '/') {
            out.push_back(std::move(top));
        } else {
            out.push_back(std::nullopt);
        }
    }
    return out;
}


}  // namespace corvex::project
