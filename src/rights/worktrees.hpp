// Worker worktrees: whether a role's sessions get a worktree of their own,
// the branch names the app makes and accepts, and the one script that makes
// or takes a session's worktree beside the main checkout
// ("<main>-wt/<slug>"), writes the session's holder under the lock, sets up
// merge drivers and warms a new worktree; its marker answer becomes a
// `Grant`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "rights/holder.hpp"
#include "roles/records.hpp"

namespace corvex::rights {

// A worktree granted to a session.
struct Grant {
    std::string path;                 // absolute, as the script printed it
    bool created = false;             // made (with its branch) in this run
    std::optional<std::string> warn;  // the script's warnings, one per line

    bool operator==(const Grant&) const = default;
    // {"path", "created", "warn" (text or null)}.
    Json to_json() const;
};

// True when the role has a rights profile whose `write` list names spec,
// docs, tests, locked, design, decisions, own_worktree or release_notes.
bool needs_own_worktree(const roles::Role& role);

// SipHash-1-3 with an all-zero key of `bytes` followed by one 0xFF byte.
std::uint64_t session_hash(std::string_view bytes);

// "feat/task-<task>-<4 hex>" or "feat/work-<8 hex>" from the session id's hash.
std::string default_branch(std::optional<std::uint64_t> task, std::string_view session);

// 1 to 100 bytes of ASCII letters, digits, "-", ".", "/" and "_"; not
// beginning with "-", "." or "/", not ending in "." or "/" or ".lock", no
// "..", "//" or "/.".
bool branch_ok(std::string_view name);

// The branch's folder name: the text after its first "/", further "/" as "-".
std::string worktree_slug(std::string_view branch);

// What a worktree grant does with a folder in no git repository.
enum class OutsideGit { Refuse, AsIs };

// The worktree script; `dir` is a shell word that yields the requested folder.
std::string worktree_script(std::string_view dir, std::string_view branch, const Holder& holder,
                            OutsideGit outside = OutsideGit::Refuse);

// Reads the worktree script's answer.
[[nodiscard]] Result<Grant> worktree_answer(std::string_view output);

// Makes or takes the session's worktree on this computer (bash, at most
// 300 s, its group ended at the limit).
[[nodiscard]] Result<Grant> local_worktree(const std::string& folder, const std::string& branch, const Holder& holder,
                                           OutsideGit outside = OutsideGit::Refuse);

// The same on this computer (host absent, empty or "local") or on the host
// with that alias (90 s). Blocks: call it on the blocking pool. A folder in
// no git repository is refused, or, for a session start (`OutsideGit::AsIs`),
// granted as it is when it is a folder: such a session works in it directly.
[[nodiscard]] Result<Grant> worktree_at(const std::optional<std::string>& host, const std::string& folder,
                                        const std::string& branch, const Holder& holder,
                                        OutsideGit outside = OutsideGit::Refuse);

}  // namespace corvex::rights
