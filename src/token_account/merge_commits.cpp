/*
 * Builds the token account from running sessions, the ledger and the reported merges, then fills
 * in commits the caller did not supply. `account` turns sessions into rows, passes them with the
 * ledger to `account_with_ids`, and asks the cache about each merge still without a commit. The
 * cache calls `merge_sha` only when it holds no answer; that runs git from one starting point
 * after another, and `merge_sha_in` picks the matching record from the output. The cache's maps
 * and its set of running searches share one mutex, released while git runs.
 */
#include "token_account/merge_commits.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "attach/registers.hpp"
#include "base/utf8.hpp"
#include "platform/off_main.hpp"
#include "platform/process.hpp"

namespace corvex::token_account {

namespace fs = std::filesystem;

namespace {

// Sessions past this count are dropped before their transcripts are read: a list of 200 costs 80
// `tokens_of` calls.
constexpr std::size_t kMergeAccountSessions = 80;

// Keeps anything but a hexadecimal id from being returned as a commit. Both letter cases pass and
// there is no upper length; "abc123", with six digits, is refused.
bool merge_hex_id(std::string_view id) {
    return id.size() >= 7 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// A hit followed by a digit belongs to a longer number, so the search goes on from the next byte.
// For "#12" in "#123, #12." the first hit is passed over because of the '3' and the second one
// counts.
bool merge_mentions(std::string_view body, std::string_view needle) {
    for (std::size_t at = body.find(needle); at != std::string_view::npos; at = body.find(needle, at + 1)) {
        const std::size_t after = at + needle.size();
        // The end test comes first, so `body[after]` is not read when the needle closes the text.
        if (after == body.size() || body[after] < '0' || body[after] > '9') return true;
    }
    return false;
}

}  // namespace

// The copy is made under the lock, so it stays valid when another thread replaces the entry.
std::optional<std::string> ShaCache::found(const Key& key) const {
    std::lock_guard lock(m_mutex);
    if (auto it = m_found.find(key); it != m_found.end()) return it->second;
    return std::nullopt;
}

bool ShaCache::recently_missed(const Key& key, std::int64_t now) const {
    std::lock_guard lock(m_mutex);
    auto it = m_missed.find(key);
    if (it == m_missed.end()) return false;
    // Saturates instead of overflowing for a time near the top of the range. A miss recorded at
    // 1000 gives 1600: at 1599 it is still recent, at 1600 it is not.
    const std::int64_t until = it->second > INT64_MAX - kRetrySeconds ? INT64_MAX : it->second + kRetrySeconds;
    return now < until;
}

void ShaCache::record_found(const Key& key, std::string sha) {
    std::lock_guard lock(m_mutex);
    m_missed.erase(key);
    m_found.insert_or_assign(key, std::move(sha));
}

// Leaves an entry in `m_found` alone; `look_up` tests that map first, so a found commit outranks a
// later miss.
void ShaCache::record_missed(const Key& key, std::int64_t now) {
    std::lock_guard lock(m_mutex);
    m_missed.insert_or_assign(key, now);
}

// A caller either takes an answer from the maps, waits for another caller's search, or claims the
// key and searches on its own thread. `now` is fixed at the call, so time spent waiting does not
// age a miss.
std::optional<std::string> ShaCache::look_up(const Key& key, std::int64_t now,
                                             const std::function<std::optional<std::string>()>& search) {
    {
        std::unique_lock lock(m_mutex);
        // Each wake starts again from the maps, because one condition variable serves all keys and
        // a wait may also end for no reason. When the other search threw, neither map has the key,
        // and one of the waiters claims it.
        for (;;) {
            if (auto it = m_found.find(key); it != m_found.end()) return it->second;
            if (auto it = m_missed.find(key); it != m_missed.end()) {
                const std::int64_t until =
                    it->second > INT64_MAX - kRetrySeconds ? INT64_MAX : it->second + kRetrySeconds;
                if (now < until) return std::nullopt;
            }
            if (!m_searching.contains(key)) break;
            m_done.wait(lock);
        }
        // Inserted under the same hold of the lock as the checks above, so two callers cannot both
        // see the key as free.
        m_searching.insert(key);
    }
    std::optional<std::string> sha;
    try {
        sha = search();
    } catch (...) {
        // Without this release a throwing search would leave the key claimed and its waiters
        // blocked for good. No miss is recorded, so the next caller may search at once.
        std::lock_guard lock(m_mutex);
        m_searching.erase(key);
        m_done.notify_all();
        throw;
    }
    // The claim is dropped and the outcome stored in one hold of the lock, so a waiter never sees
    // a free key without its result.
    std::lock_guard lock(m_mutex);
    m_searching.erase(key);
    if (sha) {
        m_missed.erase(key);
        m_found.insert_or_assign(key, *sha);
    } else {
        m_missed.insert_or_assign(key, now);
    }
    m_done.notify_all();
    return sha;
}

// The cache is never deleted, so a thread still using it while the process exits does not meet a
// destroyed mutex.
ShaCache& sha_cache() {
    static auto* const cache = new ShaCache();
    return *cache;
}

std::optional<std::string> merge_sha_in(std::string_view log, std::uint64_t task,
                                        const std::optional<std::string>& mr) {
    const std::string task_needle = fmt::format("#{}", task);
    std::optional<std::string> mr_needle;
    if (mr) {
        const std::string_view trimmed = utf8::trim(*mr);
        // A lone "!" would match ordinary punctuation in messages, so it is ignored, as is a
        // reference without the mark, such as "42".
        if (trimmed.size() >= 2 && trimmed.front() == '!') mr_needle = std::string(trimmed);
    }
    // U+001E and U+001F are single bytes in UTF-8 and never part of another
    // character, so the records split on bytes.
    std::size_t start = 0;
    // The last record may lack a terminator: `end` then becomes the log's size and `start` one
    // more, which ends the loop. An empty log gives one empty record, skipped for want of a
    // separator.
    while (start <= log.size()) {
        std::size_t end = log.find('\x1e', start);
        if (end == std::string_view::npos) end = log.size();
        std::string_view record = log.substr(start, end - start);
        start = end + 1;
        std::size_t lead = 0;
        while (lead < record.size()) {
            std::size_t pos = lead;
            auto c = utf8::next(record, pos);
            if (!c || !utf8::is_space(*c)) break;
            lead = pos;
        }
        record.remove_prefix(lead);
        const std::size_t unit = record.find('\x1f');
        if (unit == std::string_view::npos) continue;
        const std::string_view id = utf8::trim(record.substr(0, unit));
        if (!merge_hex_id(id)) continue;
        const std::string_view body = record.substr(unit + 1);
        if (merge_mentions(body, task_needle) || (mr_needle && merge_mentions(body, *mr_needle)))
            return std::string(id);
    }
    return std::nullopt;
}

std::optional<std::string> merge_sha(const std::string& folder, std::uint64_t task,
                                     const std::optional<std::string>& mr, GitLimits limits) {
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec)) return std::nullopt;
    const char* path = std::getenv("PATH");
    const auto git = process::find_program("git", path ? path : "");
    if (!git) return std::nullopt;
    // The first starting point whose run succeeds decides, even when it holds no match. In a
    // repository without a remote, the two "origin" names fail and "main" is searched.
    for (const char* start : {"origin/HEAD", "origin/main", "main", "HEAD"}) {
        // The closing "--" makes git read the name before it as a revision, even when the folder
        // holds a file called "main".
        process::Command command(git->string(), {"-C", folder, "log", "--merges", "--first-parent", "-n", "400",
                                                 "--format=%H%x1f%B%x1e", start, "--"});
        auto ran = off_main::output_within(std::move(command), limits.time,
                                           {.out_limit = limits.output, .input = std::nullopt, .err_limit = 0});
        if (!ran) {
            // A run stopped at its limit fails its starting point; a git
            // that cannot start fails them all.
            if (ran.error().message == off_main::timed_out_text(limits.time)) continue;
            return std::nullopt;
        }
        if (ran->out_too_large || !ran->status.success()) continue;
        if (auto sha = merge_sha_in(utf8::lossy(ran->out), task, mr)) return sha;
        return std::nullopt;
    }
    return std::nullopt;
}

Account account(const std::vector<SessionIn>& list, const std::vector<MergeReq>& merges,
                const AccountOptions& options) {
    const std::size_t kept = std::min(list.size(), kMergeAccountSessions);
    std::vector<std::string> ids;
    std::vector<Row> rows;
    ids.reserve(kept);
    rows.reserve(kept);
    for (std::size_t i = 0; i < kept; ++i) {
        const SessionIn& s = list[i];
        // `ids` and `rows` run in parallel: entry i of both describes session i, so they must be
        // filled together.
        ids.push_back(s.id);
        rows.push_back(Row{.tokens = tokens_of(s),
                           .key = s.key,
                           .name = s.name,
                           .role = s.role,
                           .spawned_by = s.spawned_by,
                           .proxy = attach::proxy_of(s.key)});
    }
    const auto ledger = ledger_read(options.ledger.empty() ? ledger_path() : options.ledger);
    std::vector<MergeIn> inputs;
    inputs.reserve(merges.size());
    for (const auto& m : merges) inputs.push_back(MergeIn{.task = m.task, .mr = m.mr, .sha = m.sha});
    Account result = account_with_ids(rows, ids, ledger, inputs);
    const auto folders = ledger_tasks(ledger);
    ShaCache& cache = options.cache ? *options.cache : sha_cache();
    for (MergeTokens& merge : result.merges) {
        if (merge.sha) continue;
        std::optional<std::string> folder;
        // The folder given with the request wins; otherwise the newest ledger row naming the task
        // supplies it. With neither, the merge stays without a commit.
        auto req = std::find_if(merges.begin(), merges.end(), [&](const auto& m) { return m.task == merge.task; });
        if (req != merges.end() && req->cwd) {
            folder = req->cwd;
        } else {
            auto f = std::find_if(folders.begin(), folders.end(), [&](const auto& p) { return p.first == merge.task; });
            if (f != folders.end()) folder = f->second;
        }
        if (!folder) continue;
        // Read anew for each merge, since the search before it may have taken many seconds.
        const std::int64_t now = options.now ? options.now() : static_cast<std::int64_t>(now_seconds());
        // Capturing by reference works because `look_up` runs the search before it returns, on
        // this thread.
        merge.sha = cache.look_up({*folder, merge.task}, now,
                                  [&] { return merge_sha(*folder, merge.task, merge.mr, options.limits); });
    }
    return result;
}

}  // namespace corvex::token_account
