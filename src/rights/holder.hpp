// A worktree's holder file ("corvex-holder" in its git folder) as the
// session end sees it: the value a session is stored under, the scripts that
// release a session's hold or close its worktree, and the reader of the close
// script's answer.
//
// The scripts take the worktree folder as a shell word `d` (the single-quoted
// folder on this computer, "$d0" on a host) and act only when the holder file
// names the session; they answer in marker lines ("@@released", "@@kept",
// "@@removed", ...). Running them is the caller's business.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace corvex::rights {

// The form in which a holder file stores a session id: control characters
// (U+0000-U+001F, U+007F-U+009F) removed, cut to its first 120 characters.
// Ill-formed UTF-8 becomes U+FFFD first.
std::string holder_value(std::string_view session);

// Removes the session's own holder ("@@released"); with `drop`, also removes
// a worktree the session made that still stands on its made commit without
// changes, with its branch ("@@dropped" and the "@@build" section).
std::string release_script(std::string_view d, std::string_view session, bool drop);

// Ends the session's worktree: keeps it with a reason ("@@kept" and the
// reason on the next line) or removes it ("@@removed", the branch, optionally
// "@@branch-kept", and the "@@build" section). Without `keep_branch` the
// worktree goes only when its commits are in the base line.
std::string close_script_keep(std::string_view d, std::string_view session, bool keep_branch);
std::string close_script(std::string_view d, std::string_view session);

// The outcome of closing a worktree. JSON keys in this order.
struct Closed {
    bool removed = false;
    std::string branch;
    std::string kept;

    bool operator==(const Closed&) const = default;
    Json to_json() const;
};

// Reads the close script's answer: the first "@@kept" or "@@removed" line
// decides and takes the next line as its value (empty when none follows);
// without either, nothing was removed and both texts are empty.
Closed close_answer(std::string_view answer);

// Hands the answer of a script that removed a worktree to the removal of the
// worktree's shared build folder. Shared build folders are not built yet, so
// nothing is removed; the call returns at once either way.
void drop_build_later(const std::filesystem::path& data_dir, const std::optional<std::string>& host,
                      std::string_view answer);

}  // namespace corvex::rights
