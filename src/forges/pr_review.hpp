// The review of one open pull or merge request on a command-line forge (gh,
// glab, tea): reading it with its diff and notes, the signed-in user, the
// verdict comment, GitLab self-check shots, the readiness check, the
// stacked-request check and the merge. The five review commands answer
// {"ok": true, ...} or {"ok": false, "reason": sentence}; a failure of the
// work never rejects the call.
//
// Everything that runs a forge client blocks: call it from the task pool.
// Shared state is two process-wide caches (signed-in users, default
// branches), each behind its own lock held for one lookup or one store and
// never across a forge call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>  // Read holds the notes by value

#include "base/error.hpp"
#include "base/json.hpp"
#include "forges/pipelines.hpp"
#include "forges/review_argv.hpp"
#include "forges/verdict.hpp"
#include "hostfs/hostfs.hpp"

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::pr_review {

namespace fs = std::filesystem;
using pipelines::Mr;
using pipelines::Origin;
using pipelines::Words;

// ---------------------------------------------------------------- diffs cut into files

inline constexpr std::size_t kMaxFiles = 300;
inline constexpr std::size_t kMaxDiffLines = 3000;

// One changed file as the review view shows it; fields in the order of its
// JSON keys.
struct FileDiff {
    std::string path;
    std::string old_path;      // only for "renamed"
    std::string status;        // "added", "deleted", "modified" or "renamed"
    std::uint64_t added = 0;   // "+" lines over the whole diff
    std::uint64_t deleted = 0; // "-" lines over the whole diff
    std::string diff;          // the hunks from the first "@@", at most 3000 lines
    bool truncated = false;
    bool not_shown = false;
    bool generated = false;
    bool operator==(const FileDiff&) const = default;
};

// "old_path" only when not empty, the three flags only when true.
Json to_json(const FileDiff& file);
Json to_json(const std::vector<FileDiff>& files);

// The files of a unified patch in git's format. Text before the first
// "diff --git " line is ignored, carriage returns at line ends are dropped,
// files past the 300th are not read, lines past a file's 3000th are counted
// but not kept. Never fails.
std::vector<FileDiff> split_patch(std::string_view text);

// The files of GitLab's per-file diff records, pages in reading order;
// pages that are not arrays are skipped. Same caps; never fails.
std::vector<FileDiff> gitlab_files(const std::vector<Json>& pages);

// ---------------------------------------------------------------- reading a request

// One request as read for review.
struct Read {
    Origin origin;
    Mr mr;
    std::string description;
    std::vector<FileDiff> files;  // empty without the diff
    Json notes;                   // newest first
};

// The value's text when it is a JSON string, else empty.
std::string s(const Json& value);

// The forge of the folder's "origin" remote at the place; "the folder has no
// origin remote" when git finds none.
[[nodiscard]] Result<Origin> origin_of(const hostfs::At& place, const fs::path& folder);

// One forge command whose answer is a JSON document: a failed run gives
// `pipelines::reason`, an answer that is not one JSON document from its
// first "[" or "{" gives "<client> did not answer in JSON".
[[nodiscard]] Result<Json> read_json(const hostfs::At& place, const fs::path& folder, const Words& argv,
                                     const Origin& origin);

// Request `number` with its description and notes (newest first), and its
// files when `with_diff`. GitLab reads at most 3 pages of 100 diff records,
// Gitea at most the 2 newest pages of 50 comments. Any failure ends the read
// with its sentence, except Gitea's head status, which is then left out.
[[nodiscard]] Result<Read> read(const hostfs::At& place, const fs::path& folder, std::uint64_t number,
                                bool with_diff);

// ---------------------------------------------------------------- answers

// {"ok": false, "reason": reason}
Json failure(std::string_view reason);
// The answer of one forge action: its failure text, `pipelines::reason` of a
// non-zero exit, else {"ok": true}. Standard output is not read.
Json done(const Result<hostfs::Ran>& ran);

// ---------------------------------------------------------------- signed-in user

// The login signed in to the origin's forge, from the cache keyed by place
// and forge host, else asked of the forge and kept. Failures are not kept.
[[nodiscard]] Result<std::string> me_of(const hostfs::At& place, const fs::path& folder, const Origin& origin);
// {"ok": true, "me": login} or the failure answer.
Json me(const hostfs::At& place, const fs::path& folder);

// ---------------------------------------------------------------- verdicts and shots

// "not a head commit" unless exactly 40 lower-case hex digits.
bool head_ok(std::string_view sha);
// The reason split at control characters, pieces trimmed, empty ones
// dropped, joined by one space, cut at 1,000 Unicode scalar values.
std::string clean_reason(std::string_view reason);
// The verdict comment's text for a checked head.
std::string verdict_text(bool accept, std::string_view sha, std::string_view reason);
// Posts the verdict comment on the request; the review answer.
Json verdict(const hostfs::At& place, const fs::path& folder, std::uint64_t number, std::string_view sha,
             bool accept, const std::optional<std::string>& reason);

inline constexpr std::size_t kShotMax = 8388608;
// The GitLab upload names of a self-check shot: a 32-digit lower-case hex
// secret and a "<stem>.png" file whose 1 to 120 byte stem starts with an
// ASCII letter or digit and holds only letters, digits, ".", "_" and "-".
bool shot_name_ok(std::string_view secret, std::string_view file);
// Fetches one self-check shot from a GitLab project: {"ok": true, "png":
// Base64} or the failure answer. Names are checked before anything runs.
Json upload(const hostfs::At& place, const fs::path& folder, std::string_view secret, std::string_view file);

// ---------------------------------------------------------------- merging and stacks

// The first reason the request may not be merged, in a fixed order; none
// when it may. `word` is the counted verdict's word ("accept"/"changes").
std::optional<std::string> merge_ready(const Mr& request, std::optional<std::string_view> word);

// A branch name the app puts into a forge query: 1 to 250 bytes of ASCII
// letters, digits, ".", "_", "/", "+" and "-", not starting with "-", no "..".
bool branch_ok(std::string_view name);

inline constexpr std::size_t kFromListMax = 20;
inline constexpr std::size_t kWalkMax = 21;

// What lies under a request: its target is the default branch ("base"),
// open requests come from its target ("open", or "loop" when following the
// stack downwards comes back), none do ("none"), or it cannot be told.
struct Under {
    enum class State { Base, Open, Loop, None, Unknown };
    State state = State::Unknown;
    std::vector<Mr> prs;                        // Open, Loop
    std::optional<std::string> default_branch;  // None
    std::string reason;                         // Unknown
    bool lasting = false;                       // Unknown
};
Json to_json(const Under& under);

// The stacking check. The default branch comes from the cache or is asked
// once and kept; names failing `branch_ok` are never looked up; the loop
// walk lists at most 21 times. Never fails other than through Unknown.
Under under(const hostfs::At& place, const fs::path& folder, const Origin& origin, const Mr& request);
// The sentence that blocks a merge for "open" and "unknown"; none otherwise.
std::optional<std::string> under_block(std::string_view reference, const Under& under);

// Reads the request again, checks the head byte for byte, the verdict of the
// signed-in user, readiness and the stack, then merges for that head only.
Json merge(const hostfs::At& place, const fs::path& folder, std::uint64_t number, std::string_view sha);

// ---------------------------------------------------------------- the detail

// Everything the review view shows of one request, or the failure answer.
Json detail(const hostfs::At& place, const fs::path& folder, std::uint64_t number);

// pr_review_detail, pr_review_me, pr_review_verdict, pr_review_upload,
// pr_review_merge.
void register_commands(command::Registry& registry);

namespace testing {
// Empties the signed-in-user and default-branch caches.
void forget_caches();
}  // namespace testing

}  // namespace corvex::pr_review
