// Who of the person's team works on other machines: the companion's presence
// on this computer joined with each host's, less every worker that runs on
// this computer or on a registered host (the person's own workers, whose ids
// are kept for a minute per account epoch).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::presence {

// {"ok": true, "workers", "reason"} (reason null when none).
Json answer(Json workers, const std::optional<std::string>& reason);

// One companion presence document read: rows of a "cloud.presence" document,
// the reason of an error document, none for anything else.
std::optional<Json> routed(const Json& document);

// One worker's row; none without `worker_id`, `state` or a readable
// `last_seen`.
std::optional<Json> row(const Json& worker);

// The short machine name: trimmed, trailing dots removed; an IP address or a
// name holding white space whole, else the part before the first dot.
std::string short_machine(std::string_view name);

// Milliseconds since 1970 of an RFC 3339 time text; none when it does not read.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

// Merges a host's rows into `workers` (same id: the newer, or the named one
// on a tie) and sorts the whole list, newest first.
void merge(Json& workers, const Json& host_rows);

// The worker ids of worker list output: the first word of each line when it
// is "wkr_" and ASCII letters or digits, 4 to 40 bytes in all.
void worker_ids(std::string_view output, std::set<std::string>& ids);

// The person's own worker ids: cached for 60 s per account epoch, else
// gathered from this computer and every registered host.
std::set<std::string> own_workers();

// The whole read; never fails.
Json remote_presence(const std::vector<std::string>& hosts);

// Drops the own-worker ids stored under the ended epoch.
void forget(std::uint64_t epoch);

void register_commands(command::Registry& registry);

namespace testing {
// Whether the cache holds a value of any epoch.
bool kept();
}  // namespace testing

}  // namespace corvex::presence
