// Small commands the session views call around their terminals: the agent
// running in a terminal, the iTerm2 profile, a project's git origin, the
// installed Claude Code version and whether sccache is installed; and the
// rule by which a host folder listing picks the sub-folders it probes for git.
//
// Each blocks (git, the login shell, the process table): the dispatcher runs
// them on its task pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::terminals {

inline constexpr std::string_view kNoOrigin = "no origin";
inline constexpr std::string_view kNoClaude = "claude not found on the login PATH";
inline constexpr std::string_view kSccacheHint = "Install sccache to share builds between worktrees.";

// The URL of the "origin" remote of the repository at `root`, by git found on
// this program's PATH within 30 s, with any user information in it masked
// (`git::mask`), so that a token in the address never reaches the front end.
// Fails with `kNoOrigin` when git fails or prints nothing (no origin, no
// repository), or with the start error's or the time-out's text.
[[nodiscard]] Result<std::string> git_origin(const std::filesystem::path& root);

// The version line of `claude --version`'s output: walking up from the last
// line, the first non-blank one (trimmed) that mentions "claude code" in any
// letter case or starts with an ASCII digit. None when no line does.
std::optional<std::string> version_line(std::string_view out);

// "claude --version" in the login shell within 20 s: its version line. Fails
// with `kNoClaude` when it exits non-zero or prints no version line, or with
// the runner's text (the start error, "timed out after 20 s").
[[nodiscard]] Result<std::string> claude_version();

// {"found", "hint"}: whether "sccache" is on the login PATH (`rights::sccache_here`),
// with the install hint when it is not.
Json sccache_status();

// One entry of a folder listing.
struct ListedEntry {
    std::string name;
    bool folder = false;
};

// The names of the entries to probe for a ".git" entry, in listing order:
// folders whose name neither begins with "." nor ends in ".app", so that
// hidden folders and application bundles never show as repositories.
std::vector<std::string> probed_subfolders(const std::vector<ListedEntry>& entries);

// `term_agent`, `iterm_profile`, `git_origin`, `claude_version`, `sccache_status`.
void register_side_commands(command::Registry& registry);

}  // namespace corvex::terminals
