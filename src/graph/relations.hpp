// The relations of one knowledge entry: the folder and id checked, a fresh
// kept answer served, otherwise the companion's "knowledge related" run at
// the place (this computer: its executable from an argument vector within
// 25 s; a host: through the host file service) and read by `graph::parse`.
//
// Kept answers: only documents whose "ok" is true, read under an account
// epoch that is still current, for 30 s, keyed by host alias, folder as
// sent, trimmed id and clamped depth (joined by line feeds). Each store first
// sweeps entries that can no longer be served (30 s old or of an ended
// epoch), and the cache holds at most 256 entries (the oldest leaves first),
// so it does not grow with every entry ever opened. The cache lock is never
// held while the companion runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/json.hpp"
#include "hostfs/hostfs.hpp"

namespace corvex::graph {

inline constexpr std::size_t kCacheMax = 256;
inline constexpr std::size_t kIdMaxBytes = 300;

// The relations document; never fails (failures are documents with "ok"
// false: "folder not found", "Not a knowledge id (category/key).", the run's
// or host's text, or the account-changed document).
Json related(const hostfs::At& at, const std::string& folder, const std::string& id, std::uint8_t depth, bool force);

// 0 becomes 1, more than 3 becomes 3.
std::uint8_t clamp_depth(std::uint8_t depth);

// Drops every kept answer read under the ended epoch `epoch`.
void forget(std::uint64_t epoch);

namespace testing {
// Stores as a read under `epoch` would (sweep and bound included).
void keep(std::uint64_t epoch, const std::string& key, const Json& doc);
std::size_t cache_size();
bool cached(const std::string& key);
void clear();
}  // namespace testing

}  // namespace corvex::graph
