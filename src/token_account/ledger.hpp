// The token ledger: the final token counts of closed sessions, one row per
// session key, the newest 1000, in `token-ledger.json` of the data folder (a
// compact JSON array, oldest row first).
//
// Writers in this process and in others never lose each other's rows: an
// add holds the process lock and an flock on "token-ledger.json.lock"
// beside the ledger from its read to its rename. The new content goes to
// the state files' temporary (".token-ledger.json.tmp-<pid>-<n>", which the
// start-up sweep removes when a crash left it), is flushed to disk and
// renamed over the ledger, and the folder is flushed, so a reader sees the old or the new
// file, never a mix, and a crash keeps one of them. A ledger that does not
// parse is moved aside as ".damaged" before an add replaces it, so its
// history is never overwritten.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "attach/report.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "orchestrator/queen_usage.hpp"

namespace corvex::token_account {

// One running session as the front end describes it.
struct SessionIn {
    std::string key;
    std::string name;
    std::optional<std::string> role;
    std::optional<std::string> spawned_by;
    std::string cwd;  // its working folder (where its transcript is found)
    std::string id;   // the agent's conversation id; may be empty
    std::optional<std::string> host;

    // `key`, `name`, `cwd` and `id` required texts; `role`, `spawned_by`,
    // `host` text or null; other members ignored.
    static std::expected<SessionIn, std::string> from_json(const Json& value);
};

// One ledger row.
struct Closed {
    std::string key;
    std::string name;
    std::optional<std::string> role;
    std::optional<std::string> spawned_by;
    std::string cwd;  // the project folder given at closing
    std::optional<attach::Part> proxy;
    std::optional<queen_usage::Tokens> tokens;
    std::uint64_t closed_at = 0;
    std::string claude_id;

    bool operator==(const Closed&) const = default;
};

// The row in the ledger's member order.
Json to_json(const Closed& row);
// The strict row reader: `key` and `name` required; a member present with
// the wrong type, a `proxy` without `on`, `value` or `why`, or `tokens`
// without one of its four counts makes the row unreadable.
std::optional<Closed> closed_from_json(const Json& value);

// `token-ledger.json` in the data folder.
std::filesystem::path ledger_path();

// The most the ledger is read or written: 1000 rows of a few hundred bytes
// each make well under 1 MiB, so a larger file is not one this app wrote.
inline constexpr std::uintmax_t kLedgerMostBytes = 64u << 20;

// The rows in file order; empty when the file is missing, unreadable, larger
// than `kLedgerMostBytes`, not one JSON array (white space may follow) or holds an
// unreadable row. Never fails, takes no lock, touches nothing.
std::vector<Closed> ledger_read(const std::filesystem::path& path);

// Replaces the row of the same key, keeps the rows in ascending, stable
// order of `closed_at` (the new row after equal ones) and the newest 1000.
// Fails with the system's error text, or when the ledger as found or as it
// would be written holds more than `kLedgerMostBytes`; the ledger is then
// unchanged (one above the bound is never moved aside).
[[nodiscard]] Status ledger_add(const std::filesystem::path& path, Closed row);

// The task number of a session name: "#" and decimal digits, not followed
// by a letter or digit (Unicode alphabetic or numeric above ASCII), fitting
// 64 bits.
std::optional<std::uint64_t> task_of(std::string_view name);

// (task, project folder) of each task the rows name, newest row first, each
// task once with the folder of its newest row.
std::vector<std::pair<std::uint64_t, std::string>> ledger_tasks(const std::vector<Closed>& rows);

// Closes a session: its final counts and proxy line, `project` as its folder,
// stamped now, added to `path`.
[[nodiscard]] Status close_session(const std::filesystem::path& path, const SessionIn& session,
                                   const std::string& project);

// The counts of a session's transcript, here or mirrored from its host.
std::optional<queen_usage::Tokens> tokens_of(const SessionIn& session);

// Whole seconds since 1970; 0 before it.
std::uint64_t now_seconds();

}  // namespace corvex::token_account
