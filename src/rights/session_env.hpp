// The environment that tells a session's agent where its own folders lie
// (sandbox, review folder, build folder and cargo target), the host build
// line that makes a worktree's build folder on a host before the agent
// starts, and the sharing of the compiler cache sccache on hosts.
//
// On this computer no compiler-cache variables are given: the local cache
// list is always empty. On a host the build line ends with "; ", so the
// agent starts whether or not the build folder and the cache were accepted;
// their variables are exported only after their checks succeed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "rights/rights_file.hpp"
#include "roles/records.hpp"

namespace corvex::rights {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The folder variables of a role's session: CORVEX_WS_SANDBOX (own_worktree
// or sandbox), CORVEX_WS_BUILD and CARGO_BUILD_TARGET_DIR (own_worktree and
// an absolute build folder), the cache pairs (with them, when the list holds
// a non-empty RUSTC_WRAPPER), CORVEX_WS_REVIEW (review_records). Empty for a
// role without a rights profile.
EnvPairs folder_env(const roles::Role& role, std::string_view sandbox, std::string_view review,
                    const std::optional<std::string>& build, const EnvPairs& cache);
// The same from a session's rights facts.
EnvPairs folder_env(const roles::Role& role, const Facts& facts, const EnvPairs& cache);

// Whether the session asks for the compiler cache: it has a build folder and
// its role's profile writes "own_worktree".
bool wants_sccache(const roles::Role& role, bool has_build_folder);
bool wants_sccache(const roles::Role& role, const Facts& facts);

// sccache on this computer (`acp::which`, one lookup of "sccache").
std::optional<std::filesystem::path> sccache_here();

// The local cache list: always empty on this computer.
EnvPairs local_sccache(bool share, const std::optional<std::filesystem::path>& project);

// A host cache folder's parent, name ("sccache-<build key>") and socket
// path (at most 100 characters); none when the folder does not qualify.
std::optional<std::tuple<std::string, std::string, std::string>> remote_cache(std::string_view cache_folder);

// SCCACHE_DIR, SCCACHE_CACHE_SIZE (5G), SCCACHE_SERVER_UDS, SCCACHE_IGNORE_SERVER_IO_ERROR.
EnvPairs own_sccache_vars(std::string_view cache_folder, std::string_view socket);

// The host check script: sccache 0.9 or later, no wrapper of the person's or
// the project's, the private cache folder and a live cache server.
std::string remote_wrapper_check();

// The shell search of cargo configuration files for `key`, starting at the
// folder in the script's argument `arg` and ending with the cargo home;
// exits 1 when a file sets the key.
std::string config_search_sh(std::string_view key, std::string_view arg);

// The line the host session start puts in front of the agent's command; none
// when the build or worktree folder does not qualify.
std::optional<std::string> remote_build_line(std::string_view build, std::string_view worktree,
                                             const std::optional<std::string>& cache, bool share);

// The answer of `sccache_status`: {"found", "hint"}.
Json sccache_status();

}  // namespace corvex::rights
