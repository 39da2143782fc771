// Small facts about a folder's git repository: its remotes and the forge of
// each, the default branch of the main remote, glab's -R argument, whether
// the main remote answers, the worktree's top folder, and which branch and
// remote names may go unquoted into a command line.
//
// Every read goes through the read runner (no prompts, 60 s); "nothing"
// (absent, empty, no) is the answer whenever git cannot give one. Only
// `root_of` answers a sentence. This computer only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::git {

namespace fs = std::filesystem;

// The lower-case host of a remote URL (scp-like form included), without user
// and port; possibly empty.
std::string host_of(std::string_view url);

// "github" or "gitlab" when the host holds the word, else the REST forge's
// word ("bitbucket", "azure", "gitea"), else "other". Runs nothing.
std::string remote_kind(std::string_view url);

// One record {name, url (masked), host, kind} per remote, fetch URL first
// listed wins; empty when there is none or git fails.
Json remotes(const fs::path& folder);

// Every URL `git remote -v` lists, repeats included; absent only when the
// folder is missing or in no worktree.
std::optional<std::vector<std::string>> remote_urls(const fs::path& folder);

// The unmasked URL of the remote of `kind`, "origin" preferred.
std::optional<std::string> remote_url_of(const fs::path& folder, std::string_view kind);

// The first field of `text` starting with "https://" or "http://", without
// trailing ")", "," and ".".
std::optional<std::string> first_url(std::string_view text);

// The main remote's default branch: its remote-tracking HEAD when that
// resolves, else "main", else "master" when that remote-tracking branch exists.
std::optional<std::string> default_branch(const fs::path& folder, const Json& remotes);

// " -R " and the quoted project path of the GitLab remote ("origin"
// preferred), or the empty text when there is no usable one.
std::string glab_repo_flag(const fs::path& folder);

// The GitLab project path of one remote URL as `glab_repo_flag` takes it, or
// none.
std::optional<std::string> glab_project_path(std::string_view url);

// Whether the main remote answers `ls-remote` for HEAD within about 4 s
// without prompting. Cached per worktree for 300 s; never an error.
bool remote_answers(const fs::path& folder);

// The top folder in the caller's spelling: `folder` without trailing
// separators, cut before git's `prefix` (what --show-prefix printed). `fold`
// compares without ASCII case and with "\" as "/".
std::optional<std::string> top_in_spelling(std::string_view folder, std::string_view prefix, bool fold);

// The worktree's top folder as the caller spelled `folder` (compared exactly:
// paths here are case-sensitive).
std::optional<std::string> worktree_top(const fs::path& folder);

// The top folder as git prints it, or none / "This folder is not a git repository.".
std::optional<std::string> toplevel(const fs::path& folder);
[[nodiscard]] Result<std::string> root_of(const fs::path& folder);

// True for 1 to 249 bytes of ASCII letters, digits, "/", ".", "_", "-", "+",
// "@", not starting with "+" or "-" and without "..": safe unquoted in a
// command line and never read as an option.
bool name_ok(std::string_view name);

// A non-empty path naming an existing folder.
bool is_folder(const fs::path& folder);

}  // namespace corvex::git
