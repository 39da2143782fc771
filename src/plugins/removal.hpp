// Removal with undo: a request only records the removal in `pending.json`
// with a due time five seconds away; the server is hidden from the lists at
// once, the person may take the removal back until it is settled, and
// settling takes the definition out of the agent's file (or the stash) and
// forgets its test results.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "plugins/places.hpp"

namespace corvex::plugins {

// Answers {"due": ms}.
[[nodiscard]] Result<Json> stage_remove(const Paths& paths, const std::optional<fs::path>& cwd, std::string_view agent,
                                        std::string_view scope, std::string_view name);
// True when a pending removal was withdrawn.
[[nodiscard]] Result<bool> undo_remove(const Paths& paths, const std::optional<fs::path>& cwd, std::string_view agent,
                                       std::string_view scope, std::string_view name);
// Carries out the due removals (all with `force`); answers what failed.
std::vector<std::string> settle(const Paths& paths, bool force);
// Settles every pending removal on a thread of its own, logging what failed.
void settle_at_start();

namespace testing {
// Replaces the wall clock (milliseconds since the epoch); none restores it.
void set_clock(std::function<std::uint64_t()> clock);
}  // namespace testing

}  // namespace corvex::plugins
