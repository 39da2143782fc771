// Ending a session's worktree: the inspection script that looks at it, the
// release and close scripts that give it up, and the ports script that stops
// the session's processes still listening from inside a removed worktree.
//
// A worktree is never removed while another session or terminal works in it,
// while it holds local files git ignores (environment files, databases), when
// it is not the session's any more, or when it is the main checkout; whether
// its branch is merged and may go is the close script's decision.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::session_lifecycle {

using Pid = std::uint32_t;

// One process that was sent TERM, with the TCP ports it listened on.
struct Freed {
    Pid pid = 0;
    std::vector<std::uint16_t> ports;
    bool operator==(const Freed&) const = default;
};

// The outcome of one clean-up.
struct Cleanup {
    std::vector<Freed> freed;
    std::string ports_note;  // why no ports were looked at
    bool removed = false;
    std::string branch;  // of the removed worktree
    bool branch_kept = false;
    std::string kept;  // why the worktree was kept
    std::string main;  // the main checkout (removed worktrees whose common folder is ".git")
    std::string tip;   // the commit it stood on before removal
    std::string made;  // the holder's made= commit
    std::string close_answer;  // the close script's answer when removed; never sent

    // The first nine fields: {"freed", "ports_note", "removed", "branch",
    // "branch_kept", "kept", "main", "tip", "made"}.
    Json to_json() const;
};

// What the inspection script found.
struct Checked {
    enum class Stop { None, Gone, Other, MainCheckout };
    Stop stop = Stop::None;
    std::string real;  // the worktree's physical folder
    std::string main;
    std::string tip;
    std::string made;
    std::vector<std::string> sharers;   // "pid name"
    std::vector<std::string> precious;  // relative paths, at most 5
};

// Time limits of the scripts, on this computer as on a host.
inline constexpr std::chrono::seconds kInspectLimit{60};
inline constexpr std::chrono::seconds kReleaseLimit{30};
inline constexpr std::chrono::seconds kCloseLimit{60};
inline constexpr std::chrono::seconds kPortsLimit{60};

// " " and each id followed by " ": scripts test membership with " id ".
std::string pid_list(const std::vector<Pid>& ids);

// The inspection script for the folder expression `d`.
std::string inspect_script(std::string_view d, std::string_view session, const std::vector<Pid>& own,
                           const std::vector<Pid>& skip);
Checked inspect_answer(std::string_view answer);

// The ports script; `folder` is the already quoted physical worktree folder.
std::string ports_script(std::string_view folder, const std::vector<Pid>& own, const std::vector<Pid>& skip);

inline constexpr std::string_view kNoLsof = "the computer has no lsof to find them";
// The stopped processes, or the note that lsof is missing.
std::variant<std::vector<Freed>, std::string> ports_answer(std::string_view answer);

// Why a worktree with these findings is kept; empty when nothing keeps it.
std::string keep_reason(const Checked& checked);

struct CleanupArgs {
    std::optional<std::string> host;
    std::string folder;
    std::string session;
    bool worktree = false;     // end the worktree itself, not only its hold
    bool keep_branch = false;  // a removed worktree keeps its branch
    bool ports = false;        // stop the session's listening processes
    std::vector<Pid> own;      // the session's processes
    std::vector<Pid> skip;     // the app's other terminals
};

// Runs the clean-up where the worktree lies. The first script that cannot
// run ends it with that sentence ("invalid host or folder", "bash: ...", the
// SSH runner's); what earlier scripts did stays done. Blocks.
[[nodiscard]] Result<Cleanup> cleanup_at(const CleanupArgs& args);

}  // namespace corvex::session_lifecycle
