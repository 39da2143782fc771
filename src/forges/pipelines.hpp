// The command-line forges (GitHub through gh, GitLab through glab, Gitea and
// Forgejo through tea): which forge serves a folder's origin, the argument
// lists handed to the clients, the open-request record and its readers, and
// the one runner every client call goes through.
//
// Everything that runs a program blocks: call it from the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "forges/change_size.hpp"
#include "forges/forge_hosts.hpp"
#include "forges/pipeline_jobs.hpp"
#include "hostfs/hostfs.hpp"
#include "platform/platform.hpp"
#include "platform/shellenv.hpp"

namespace corvex::pipelines {

namespace fs = std::filesystem;

using forge_hosts::GITHUB_PUBLIC_HOST;
using forge_hosts::GITLAB_PUBLIC_HOST;

using Words = std::vector<std::string>;

// ---------------------------------------------------------------- detection

enum class ForgeKind { GitLab, GitHub, Gitea };

// "glab", "gh" or "tea": the program and the first word of its lists.
std::string_view client_word(ForgeKind kind);

struct Origin {
    std::string host;  // ASCII lower case; no user, no port
    std::string path;  // owner/repo, or a GitLab group path
    ForgeKind kind = ForgeKind::GitHub;
    bool operator==(const Origin&) const = default;
};

// One path segment, or the user of an scp-like address: 1 to 100 bytes, an
// ASCII letter or digit first, then letters, digits, "_", "." and "-".
bool segment_ok(std::string_view text);

// The forge of an origin URL; `tea_hosts` are the lower-case hosts of the
// person's tea logins. Errors are the sentences the person sees.
[[nodiscard]] Result<Origin> forge_of_with(std::string_view url, const std::vector<std::string>& tea_hosts);

// `forge_of_with` for a place: here with this computer's tea logins (read
// anew), on a host with none.
[[nodiscard]] Result<Origin> origin_at(const hostfs::At& place, std::string_view url);

// The folder's origin remote read with git at the place, then `origin_at`.
// "the folder has no origin remote" when git finds none.
[[nodiscard]] Result<Origin> origin_of(const hostfs::At& place, const fs::path& folder);

// Every "config.yml" of glab's folders (GLAB_CONFIG_DIR's first), joined by
// line feeds; unreadable and non-UTF-8 files are passed over.
std::string glab_config_text(const shellenv::EnvMap* login);

// The host keys under "hosts:" in glab's configuration text, lower case.
std::vector<std::string> glab_hosts(std::string_view text);

// Whether `host` is the person's own GitLab: GITLAB_HOST's bare host, or a
// host of glab's configuration. Only then do GitLab tokens reach glab.
bool own_gitlab(const shellenv::EnvMap* login, std::string_view host);

// ---------------------------------------------------------------- command lines

// The three field lists passed after "--json".
inline constexpr std::string_view kGhListFields =
    "number,title,url,headRefName,headRefOid,baseRefName,isCrossRepository,isDraft,labels,mergeable,"
    "statusCheckRollup,files,author,createdAt,updatedAt,body,reviewDecision";
inline constexpr std::string_view kGhViewFields =
    "number,title,body,url,author,createdAt,updatedAt,headRefName,headRefOid,baseRefName,isCrossRepository,"
    "isDraft,labels,mergeable,reviewDecision,statusCheckRollup,files,comments";
inline constexpr std::string_view kGhFromFields =
    "number,title,url,headRefName,headRefOid,baseRefName,isCrossRepository,isDraft,author";

// The path with every "/" written "%2F", for GitLab API paths.
std::string enc(std::string_view path);

namespace argv {
Words gh_list(std::string_view path);
Words gh_merge(std::string_view path, std::uint64_t number, std::string_view head);
Words gh_checks(std::string_view path, std::string_view head);
Words gh_log(std::string_view path, std::uint64_t job);
Words gl_list(std::string_view path);
Words gl_view(std::string_view path, std::uint64_t number);
Words gl_merge(std::string_view path, std::uint64_t number, std::string_view head);
Words gl_jobs(std::string_view host, std::string_view path, std::uint64_t pipeline);
Words gl_trace(std::string_view host, std::string_view path, std::uint64_t job);
Words gl_diffs(std::string_view host, std::string_view path, std::uint64_t number, std::uint32_t page);
}  // namespace argv

// ---------------------------------------------------------------- the record

struct Pipeline {
    std::string id;
    std::string status;
    std::string sha;
    std::vector<pipeline_jobs::FailedJob> failed_jobs;
    std::optional<std::string> jobs_error;
    bool operator==(const Pipeline&) const = default;
};

// One open pull or merge request as the app follows it; the fields are in
// the order of its JSON object.
struct Mr {
    std::uint64_t number = 0;
    std::string ref;
    std::string title;
    std::string url;
    std::string branch;
    std::vector<std::string> labels;
    bool draft = false;
    std::optional<bool> conflicts;
    std::string sha;
    std::optional<Pipeline> pipeline;
    std::optional<std::string> merge_refused;
    std::optional<std::string> merge_retry;
    bool squash = false;
    std::string target;
    bool fork = false;
    std::optional<std::vector<std::string>> update_conflict;
    std::optional<std::string> update_failed;
    std::optional<std::string> update_retry;
    std::optional<change_size::Size> size;
    std::optional<std::string> size_unknown;
    // Input to the size measure; never written to JSON.
    std::optional<std::vector<change_size::FileChange>> file_changes;
    std::string author;
    std::string created;
    std::string updated;
    bool agent = false;
    std::string author_name;
    std::string agent_name;
    std::optional<std::string> review;
    bool operator==(const Mr&) const = default;
};

Json to_json(const Pipeline& pipeline);
// "conflicts" and "pipeline" are null when absent; every other empty
// optional field, false flag or empty text marked so is left out.
Json to_json(const Mr& mr);

// ---------------------------------------------------------------- readers

// gh's open-list answer; not an array gives none. Elements without a count
// "number" are skipped.
std::vector<Mr> parse_github(const Json& answer);
// One glab merge request object; none without a count "iid".
std::optional<Mr> parse_gitlab(const Json& request);

// A coding agent made the request, told from its description's trailers.
bool agent_made(std::string_view description);
// The agent the trailers name, at most 40 characters; empty when none.
std::string agent_named(std::string_view description);

// One merge request read with glab at the place; any failure gives none.
std::optional<Mr> gitlab_one(const hostfs::At& place, const fs::path& folder, const Origin& origin,
                             std::uint64_t number);

// ---------------------------------------------------------------- results

// The one-line failure text of a finished run; never empty.
std::string reason(const hostfs::Ran& ran);
// For a failed result: its text when the failure is passing, none when it
// is lasting.
std::optional<std::string> transient(const Result<hostfs::Ran>& result);

// ---------------------------------------------------------------- runner

inline constexpr std::chrono::seconds kClientLimit{60};
inline constexpr std::uint64_t kClientOutputMax = std::uint64_t{64} << 20;

// Runs a client's list for the folder's origin: here through `local_in`
// with the login environment (tea with the login of the origin's host), on
// a host through its file service, unchanged. tea's answers are settled.
[[nodiscard]] Result<hostfs::Ran> run(const hostfs::At& place, const fs::path& folder, const Words& argv,
                                      const Origin& origin);
// The same with a given login environment and limit (tests).
[[nodiscard]] Result<hostfs::Ran> run_in(const shellenv::EnvMap* login, const hostfs::At& place,
                                         const fs::path& folder, const Words& argv, const Origin& origin,
                                         std::chrono::nanoseconds limit = kClientLimit);

// The client's program: the first absolute PATH folder (by the lookup), then
// /usr/local/bin, holding an executable regular file of that name. Relative
// and empty PATH entries are never searched: the client runs in a project
// folder, where such an entry could name a program from the repository.
std::optional<fs::path> find_client(const shellenv::EnvMap* login, std::string_view client);

// The run on this computer: stdin empty, its own process group, prompts off,
// the origin's host, tokens only where they belong; at `limit` the whole
// group ends and the call fails with "<client> did not answer in time";
// standard output past 64 MiB ends it as a failed run.
[[nodiscard]] Result<hostfs::Ran> local_in(const shellenv::EnvMap* login, const fs::path& folder,
                                           const Words& argv, const Origin& origin,
                                           std::chrono::nanoseconds limit = kClientLimit);

}  // namespace corvex::pipelines
