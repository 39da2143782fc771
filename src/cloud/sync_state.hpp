// How the companion's vault sync stands: `cor-vex cloud sync status --json`
// reduced to one document of fixed shape (the sync document), kept 60 s per
// account epoch, with a machine-readable problem record for each vault's
// error. The front end asks with `cloud_sync_state`.
//
// The five shapes, members in this order:
//   read         ok true,  available true,  running, interval_s, last_pass_at, vaults
//   refused      ok true,  available false, code, error, vaults []
//   not offered  ok true,  available false, vaults []
//   not run      ok false, available false, error (the runner's sentence)
//   work failed  ok false, available false, error (the failure's text)
// Only the first three are kept; an overtaken read answers the account
// scope's "account_changed" document and is never kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::sync_state {

// The sync document, from the cache when it is fresh (under 60 s, this
// epoch) and `force` is false; else read afresh, and kept when the read is
// current and `ok` is true.
Json state(bool force);

// Empties the cache when its document was read under `e` (the account
// scope's forget slot of the sync state).
void forget(std::uint64_t e);

// One run of the companion and its reduction to the sync document.
Json load();

// The work-failed shape with `text`.
Json failed(const std::string& text);

// One vault row, none for an entry without a vault name.
std::optional<Json> row(const Json& entry);

// The member `key` of `value` as a non-negative integer: a JSON number as
// `cloud::count_of` reads it, or a string trimmed and read as a decimal
// integer with an optional leading "+". None otherwise.
std::optional<std::uint64_t> num_of(const Json& value, std::string_view key);

// The known code of a code text (trimmed, exact): "quota_exceeded",
// "storage_quota_exceeded" (also for "storage_full"), "upload_rate_limited",
// "rate_limited"; none for any other.
std::optional<std::string> known_code(std::string_view text);

// The ASCII digits right after the first occurrence of `phrase` in `text`,
// as a decimal number; none without digits, phrase, or above 2^64 - 1.
std::optional<std::uint64_t> number_after(std::string_view text, std::string_view phrase);

// The problem record of an error text: {code, resource, limit, used,
// reset_at, retry_after_s, reason, next_step, cloud_code}, from the sources'
// structured members first (the primary's member when it holds one, else the
// secondary's) and the lower-cased text for what they leave out.
Json problem(std::string_view text, const Json* primary, const Json& secondary);

// Registers `cloud_sync_state`.
void register_commands(command::Registry& registry);

namespace testing {
// Whether the cache holds a value of any epoch.
bool kept();
}  // namespace testing

}  // namespace corvex::sync_state
