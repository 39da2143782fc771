// Bringing an accepted request up to date with its target: fetch both
// branches, check the branch still is the head the forge reported, merge the
// target into it in a private detached worktree (never the person's
// checkout), resolve the one kind of conflict handled without a person,
// regenerate derived files with the target's own script, and push without
// force. When both sides changed the "test" script line of a package.json,
// the commands of both are kept, joined by " && ", and the rest of the file
// stays as it was.
//
// The host program (hostfs_helper.py) runs the same update on hosts; the
// constants below are shared with it word for word, so both sides commit as
// the same identity and refuse with the same sentences.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/platform.hpp"
#include "platform/shellenv.hpp"

namespace corvex::mr_update {

namespace fs = std::filesystem;

// The identity of the app's commits when the repository has none; the
// address lies in the reserved ".invalid" domain, so it can never receive mail.
inline constexpr std::string_view kCommitName = "Corvex";
inline constexpr std::string_view kCommitEmail = "merge@corvex.invalid";
inline constexpr std::string_view kDerivations = "scripts/derivations.py";
// The derived-files script is repository code run with the person's rights
// and its output is pushed: only the target's own copy runs, never one the
// branch brought or changed.
inline constexpr std::string_view kScriptsChanged =
    "the branch changes scripts/; regenerate the derived files in a reviewed checkout, nothing pushed";
inline constexpr std::string_view kNoMergeBase = "the merge base of the branch could not be found, nothing pushed";
inline constexpr std::string_view kTempPrefix = "cloud-mr-update-";

inline constexpr std::chrono::seconds kGitLimit{120};
inline constexpr std::chrono::seconds kScriptLimit{420};

// The result of one update; only the fields of its kind are set.
struct Outcome {
    enum class Kind { Pushed, Conflict, Retry, Failed };
    Kind kind = Kind::Failed;
    std::string head;                   // Pushed
    std::vector<std::string> resolved;  // Pushed
    std::vector<std::string> files;     // Conflict
    std::string reason;                 // Retry, Failed

    static Outcome pushed(std::string head, std::vector<std::string> resolved);
    static Outcome conflict(std::vector<std::string> files);
    static Outcome retry(std::string reason);
    static Outcome failed(std::string reason);
    // A host's answer: "status" "pushed" (with "head", "resolved"),
    // "conflict" ("files"), "retry"; anything else is Failed with "reason"
    // when it is a string, else "failed".
    static Outcome of_json(const Json& answer);
    bool operator==(const Outcome&) const = default;
};

// A program run to its end: exit code, output and error output decoded
// (invalid UTF-8 replaced) and trimmed.
struct Run {
    int code = -1;
    std::string out;
    std::string err;
};

// Whether the app hands this branch name to git: 1 to 200 bytes, an ASCII
// letter or digit first, only letters, digits, ".", "_", "/", "-", none of
// "..", "//", "/.", not ending in "/", "." or ".lock".
bool branch_ok(std::string_view name);

// The first non-blank line, trimmed, at most 300 characters; "failed" when
// there is none.
std::string first_line(std::string_view text);

// Retry when the lower-cased text names a passing cause (a time-out, the
// network, a lock), else Failed; the text is the reason either way.
Outcome classify(std::string text);

// Runs `program` in `folder` with the app's environment, the login
// environment on top, git's repository variables removed and prompts,
// editors and optional locks off; stdin empty. At `limit` the whole group is
// ended and the error is "<program> <subject> did not answer in time" (the
// git subcommand, or the first argument of another program).
[[nodiscard]] Result<Run> timed(const shellenv::EnvMap* env, const fs::path& folder, const std::string& program,
                                const std::vector<std::string>& args, std::chrono::nanoseconds limit);

// The Python 3 launcher (`platform::python_candidates` in their order) that
// runs with `env` as `timed` gives it: the interpreter is looked up on the
// PATH it will be started with, not on the app's own.
std::optional<platform::Launcher> python_in(const shellenv::EnvMap* env);

// What an update may be given instead of the real thing (tests).
struct Setup {
    const shellenv::EnvMap* env = nullptr;             // the login environment
    std::optional<platform::Launcher> python;          // none: no Python 3
    std::chrono::nanoseconds git_limit = kGitLimit;
    std::chrono::nanoseconds script_limit = kScriptLimit;
    fs::path temp;                                     // the temporary folder's parent
};

// git with "-c core.fsmonitor=false -c core.hooksPath=/dev/null" first,
// within the setup's git limit.
[[nodiscard]] Result<Run> git(const Setup& setup, const fs::path& folder, const std::vector<std::string>& args);

// The merge, resolution, derived files and push in the worktree; an error
// text is for the caller to classify.
[[nodiscard]] Result<Outcome> merge_and_push(const Setup& setup, const fs::path& worktree, const std::string& branch,
                                             const std::string& target_ref, const std::string& head);

// Brings `branch` (head `head`) up to date with `target` in the project
// `folder` and pushes it. Never throws; every failure is an outcome whose
// reason has URL credentials masked. The worktree lies in a fresh private
// folder ("cloud-mr-update-<pid>-<hash>-XXXXXX", 0700) of the temporary
// folder and is removed on every way out, links in it removed as links.
Outcome update_local(const fs::path& folder, const std::string& branch, const std::string& target,
                     const std::string& head);
Outcome update_local_with(const Setup& setup, const fs::path& folder, const std::string& branch,
                          const std::string& target, const std::string& head);

// The stem of the private folder: "cloud-mr-update-<pid>-" + the hash of
// folder, branch and head.
std::string temp_stem(const fs::path& folder, std::string_view branch, std::string_view head);

// One `"test": "<command>"` line of a package.json.
struct TestLine {
    std::string value;   // the command, decoded from its JSON string
    std::string indent;  // spaces and tabs before the key
    bool comma = false;  // a comma followed the value
    std::string end;     // "\r\n", "\n" or nothing
    bool operator==(const TestLine&) const = default;
};

// Reads one line of the form indent, "test": , a JSON string, an optional
// comma and the line's end; none for anything else.
std::optional<TestLine> test_line(std::string_view line);

// The ours commands (split at " && ") with each theirs command that is not
// there yet inserted after the last one already matched.
std::string union_commands(std::string_view ours, std::string_view theirs);

// The text as a JSON string: quote and backslash escaped, \b \f \n \r \t,
// other controls as \u00xx, everything else (non-ASCII too) as it is.
std::string json_string(std::string_view text);

// The whole file with every conflict (merge.conflictStyle=merge markers)
// resolved, or none when a conflict is of another shape, there is none, or
// the result does not read as JSON.
std::optional<std::string> union_test_list(std::string_view text);

}  // namespace corvex::mr_update
