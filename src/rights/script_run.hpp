// Where the worktree and holder scripts run: `bash -c` on this computer, or
// "bash -s" on a host through the remote hosts' runner, framed by the host
// folder's expression and its jail guard.
//
// Every local run has a time limit and its own process group, empty standard
// input and GIT_TERMINAL_PROMPT=0, so a credential prompt or a hung git can
// never hold a worker of the blocking pool; at the limit the whole group
// ends. Only standard output is read (at most 16 MiB); the exit status is
// not looked at.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvex::rights {

// The limits of the holder scripts (the same here and on a host).
inline constexpr std::chrono::seconds kHolderLimit{30};
inline constexpr std::chrono::seconds kClearLimit{30};
inline constexpr std::chrono::seconds kCloseLimit{60};
inline constexpr std::chrono::seconds kReleaseLimit{30};
// The worktree script on a host, and on this computer, where warming may copy
// large folders.
inline constexpr std::chrono::seconds kWorktreeHostLimit{90};
inline constexpr std::chrono::seconds kWorktreeLocalLimit{300};

// Runs `script` with bash on this computer; its standard output (lossy
// UTF-8). Errors: "bash: " and the reason it could not start, or "bash: the
// script did not finish within N s" (its group was ended).
[[nodiscard]] Result<std::string> run_local(const std::string& script, std::chrono::seconds limit);

// The same; a run that fails answers "".
std::string local_sh(const std::string& script, std::chrono::seconds limit);

// Whether `host` names this computer: absent, empty or "local".
bool is_here(const std::optional<std::string>& host);

// Runs a script built for a worktree folder where the folder lies. Here the
// builder gets the single-quoted folder; on a host it gets "$d0", after the
// line "d0=<host folder expression>" and the jail guard. A host alias or
// folder that fails its check gives "invalid host or folder"; the runner's
// errors are passed on.
using ScriptFor = std::function<std::string(std::string_view d)>;
[[nodiscard]] Result<std::string> run_at(const std::optional<std::string>& host, const std::string& folder,
                                         const ScriptFor& build, std::chrono::seconds limit);

// Nothing for a worktree folder a script may be given: at most 4096 bytes
// (the system's longest path), without a control character or a mark that
// turns the text. Otherwise a sentence that quotes it short and escaped.
[[nodiscard]] Status script_folder_ok(std::string_view folder);

// A script's own words about what went wrong (which may quote the folder it
// was given) as a message carries them: escaped and cut as `utf8::shortened`
// does, at 5,000 characters, past any folder `script_folder_ok` lets by.
std::string script_said(std::string_view line);

}  // namespace corvex::rights
