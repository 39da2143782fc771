// The two questions asked of a session's worktree around the session's end:
// has the branch's work reached the project's base line (the merged check,
// which changes nothing but a fetch), and making a removed worktree again
// from its branch or its last commit (the rework).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvex::session_lifecycle {

inline constexpr std::chrono::seconds kMergedLimit{60};
inline constexpr std::chrono::seconds kReworkLimit{60};

// "merged", "open", "unmoved" or "unknown".
std::string merged_script(std::string_view d, std::string_view session);
// The first line that is exactly "@@open", "@@merged", "@@unmoved" or
// "@@unknown" gives the state; without one it is "unknown".
std::string merged_answer(std::string_view answer);

struct Rework {
    std::string main;    // the main checkout's folder
    std::string branch;
    std::string tip;     // the commit the worktree last stood on
    std::string made;    // the commit the worktree was made at
};

std::string rework_script(std::string_view d, const Rework& rework, std::string_view session);
// Success on a line "@@ok"; else the line after the first "@@err"; else
// "the worktree could not be made again".
Status rework_answer(std::string_view answer);

// The merged state of the worktree at the place; errors are the runner's.
[[nodiscard]] Result<std::string> merged_at(const std::optional<std::string>& host, const std::string& folder,
                                            const std::string& session);

// Makes the worktree again at the place. On this computer the folder and the
// main checkout must pass `local_folder_ok` ("invalid host or folder").
[[nodiscard]] Status rework_at(const std::optional<std::string>& host, const std::string& folder,
                               const Rework& rework, const std::string& session);

}  // namespace corvex::session_lifecycle
