// The session script runner: the short bash scripts that look at a
// session's worktree and act on it run here, on this computer or on an SSH
// host, from one script text. Only the way the worktree folder is written
// into the script (the quoted folder here, "$d0" on a host behind the jail
// guard) and the way the script starts differ.
//
// Scripts answer in marker lines ("@@..."); a missing marker means "not
// reported", never an error. The runner keeps no state and blocks until the
// script ends or its limit passes: call it from the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvex::session_lifecycle {

// A script's answer (its standard output, invalid UTF-8 replaced), or the
// sentence why there is none.
using Answer = std::expected<std::string, std::string>;

// Makes the whole script from the folder expression.
using Builder = std::function<std::string(std::string_view folder)>;

// The most a local script may print before it is ended.
inline constexpr std::uint64_t kAnswerMax = 16u << 20;

// The host alias when `host` names a host; none for absent, "" and "local".
std::optional<std::string> on_host(const std::optional<std::string>& host);

// One single-quoted shell word ("'" inside written as '\'').
std::string q(std::string_view text);

// Runs `script` as `bash -c script` in its own process group, from "/", with
// no standard input, within `limit`. Whatever the exit status, the answer is
// the standard output. Errors: "bash: " and the system's text when bash cannot
// start; "bash: timed out after N s" when the limit passed (the whole group is
// ended: an unfinished script must not count as one that found nothing);
// "bash: the script printed more than 16 MiB".
[[nodiscard]] Answer bash(const std::string& script, std::chrono::seconds limit);

// Runs the script `builder` makes at the place within `limit`. On this
// computer the folder expression is q(folder). On a host the alias must pass
// `remote::alias_ok` and the folder `remote::jail_ok` ("invalid host or
// folder", nothing runs); the script is "d0=" and the host folder expression,
// the jail guard, and the body made for "$d0", run by `remote::run` (whose
// sentences pass through).
[[nodiscard]] Answer run_at(const std::optional<std::string>& host, const std::string& folder,
                            const Builder& builder, std::chrono::seconds limit);

// A folder of this computer that may go into a script as a place to make:
// absolute, without a ".." piece, a control character or a leading "-".
bool local_folder_ok(std::string_view folder);

}  // namespace corvex::session_lifecycle
