// Whether the companion really enforces session rights.
//
// The app does not judge tool calls itself: the companion's "cor-vex hook
// rights", run by Claude Code before every file-changing tool call, reads
// the session's rights file and refuses what it forbids. Before a session
// relies on it, the app probes the companion once per file state: it sends a
// fixed write request with a rights file that cannot exist, and only a
// companion that answers "deny" counts as enforcing. The answer is kept for
// the companion's path and file state (modification time in nanoseconds,
// size, inode), so a replaced companion is probed again.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"

namespace corvex::attach {

namespace fs = std::filesystem;

// The probe's request: exactly these 125 bytes, without a line break.
inline constexpr std::string_view kProbeRequest =
    R"({"hook_event_name":"PreToolUse","tool_name":"Write","tool_input":{"file_path":"/nonexistent/cloud-rights-probe/x"},"cwd":"/"})";
// The rights file named to the probed hook; it never exists.
inline constexpr std::string_view kProbeRightsFile = "/nonexistent/cloud-rights-probe/rights.json";
// The tools the hook guards.
inline constexpr std::string_view kHookMatcher = "Edit|Write|MultiEdit|NotebookEdit|Bash";
// How long one probe may take.
inline constexpr std::chrono::seconds kProbeLimit{5};

// ("PreToolUse", {"matcher", "hooks": [{"type": "command", "command": word +
// " hook rights"}]}); `companion_word` is already quoted as one shell word.
std::pair<std::string, Json> hook_group(std::string_view companion_word);

// Whether a line of `text` is a JSON document whose
// "/hookSpecificOutput/permissionDecision" is "deny".
bool probe_ok(std::string_view text);

// Whether the companion at `companion` enforces rights. Probes it (up to
// about 5 s, retrying a start refused with ETXTBSY) unless the answer for the
// same path and file state is kept; false when it cannot be started, hangs
// or does not deny. Blocks: call it from the blocking pool.
bool local_hook_ok(const fs::path& companion);

// "Role rights are on, but the Corvex <where> has no cor-vex hook rights, ..."
// with `where` "on this computer" or "on " + a host alias.
std::string missing_hook(std::string_view where);

// How many probes have started since the program began (for tests).
std::size_t probes_started();

}  // namespace corvex::attach
