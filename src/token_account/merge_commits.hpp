// The token account operation, and the merge commits it looks up in git.
//
// A merge without a commit is searched in its project's first-parent merge
// history for "#<task>" or its "!" merge request. Found commits are kept for
// the process; a search that found nothing is not repeated for 600 s. The
// cache's lock is never held while git runs: each search runs outside it,
// one search per (folder, task) at a time (a second caller of the same key
// waits for the first's outcome), and each git run ends at 30 s or 32 MiB of
// output with its whole process group, so one hung git cannot stall later
// calls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "token_account/account.hpp"
#include "token_account/ledger.hpp"
#include "token_account/merge_req.hpp"

namespace corvex::token_account {

class ShaCache {
public:
    using Key = std::pair<std::string, std::uint64_t>;  // (project folder, task number)
    static constexpr std::int64_t kRetrySeconds = 600;

    std::optional<std::string> found(const Key& key) const;
    // True while a recorded miss is younger than 600 s at `now` (Unix
    // seconds; the sum saturates).
    bool recently_missed(const Key& key, std::int64_t now) const;
    void record_found(const Key& key, std::string sha);
    void record_missed(const Key& key, std::int64_t now);

    // The key's commit: a found one, none while a miss is recent, else what
    // `search` answers (recorded as found or missed at `now`). `search` runs
    // without the lock; callers of a key being searched wait for its outcome.
    std::optional<std::string> look_up(const Key& key, std::int64_t now,
                                       const std::function<std::optional<std::string>()>& search);

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_done;
    std::map<Key, std::string> m_found;
    std::map<Key, std::int64_t> m_missed;
    std::set<Key> m_searching;
};

// The process-wide cache, made on first use.
ShaCache& sha_cache();

// The commit id of the newest record of `log` (git's "%H%x1f%B%x1e" records)
// whose body names "#<task>", or `mr` when it is a "!" reference of at least
// two bytes (trimmed), not followed by an ASCII digit. Ids must be 7 or more
// hexadecimal digits.
std::optional<std::string> merge_sha_in(std::string_view log, std::uint64_t task, const std::optional<std::string>& mr);

struct GitLimits {
    std::chrono::milliseconds time = std::chrono::seconds(30);
    std::uint64_t output = 32u << 20;
};

// Searches the first 400 first-parent merges from "origin/HEAD",
// "origin/main", "main", then "HEAD" (git from PATH). None for an empty or
// missing folder or when git cannot start; a failing, stopped or oversized
// run fails only its starting point.
std::optional<std::string> merge_sha(const std::string& folder, std::uint64_t task,
                                     const std::optional<std::string>& mr, GitLimits limits = {});

struct AccountOptions {
    std::filesystem::path ledger = {};  // empty: `ledger_path()`
    std::function<std::int64_t()> now = {};  // empty: the clock (whole seconds)
    ShaCache* cache = nullptr;               // null: `sha_cache()`
    GitLimits limits = {};
};

// The `token_account` operation: the first 80 sessions read into rows, the
// ledger, the account, then the missing merge commits. Never fails.
Account account(const std::vector<SessionIn>& list, const std::vector<MergeReq>& merges,
                const AccountOptions& options = {});

}  // namespace corvex::token_account
