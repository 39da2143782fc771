// What waits for the person: the integration engine's Needs-you file on this
// computer and on each named host, with the Landing overlap questions of the
// same places. Read only; no cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "hostfs/hostfs.hpp"
#include "landing/overlap.hpp"

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::needs_you {

inline constexpr std::uint64_t kFileMax = 524'288;
inline constexpr std::size_t kListMax = 200;

// The items of one file (without `host`) and how many entries were skipped,
// or the sentence why the file gives none.
struct Parsed {
    std::vector<Json> items;
    std::size_t skipped = 0;
};
Result<Parsed> parse(std::string_view bytes);

// One sub-record from (key, limit) pairs: strings cleaned, numbers as their
// text; null when nothing is left.
Json part(const Json& value, const std::vector<std::pair<std::string, std::size_t>>& keys);

// Appends a file's items (host null or the alias) and records its reason.
void take(std::vector<Json>& items, Json& reasons, const std::optional<std::string>& host, std::string_view bytes);

// The whole read: {"ok": true, "items", "reasons"}; never fails.
Json read_all(const std::vector<std::string>& hosts);

void register_commands(command::Registry& registry);

}  // namespace corvex::needs_you
