// Reading the logbook back: events through a filter, newest ones up to a
// limit, and the Orchestrator's memory split by kind of fact.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace corvex::logbook {

// Every member optional. Times are milliseconds since 1970 (UTC); `until`
// is exclusive.
struct Filter {
    std::optional<std::int64_t> since = std::nullopt;
    std::optional<std::int64_t> until = std::nullopt;
    std::optional<std::uint64_t> limit = std::nullopt;  // absent: 200; 0 counts as 1, above 1,000 as 1,000
    std::optional<std::string> project = std::nullopt;  // part of the event's `project`
    std::optional<std::string> session = std::nullopt;  // part of `session`, all of `key`, or part of a member's `session`
    std::optional<std::string> query = std::nullopt;    // words that all occur in the event's JSON text
    std::optional<std::string> kind = std::nullopt;     // beginning of the event's `kind`
    std::optional<std::string> conv = std::nullopt;     // the event's `conv`, exactly
    std::optional<std::string> not_conv = std::nullopt; // anything but this `conv`
};

// {"events", "total", "shown"}: the newest events that pass, oldest first,
// how many passed, and how many are shown. Texts compare in full Unicode
// lowercase. Never fails: a missing folder, a file that cannot be opened or
// read, and lines that are not JSON or not UTF-8 add nothing. Memory follows
// the limit, not the number of matches.
Json query(const std::filesystem::path& logbook, const Filter& filter);

// {"ok", "reason", "episodes", "procedures", "gotchas"} from the folder's
// knowledge document; facts whose `category` is exactly "episode",
// "procedure" or "gotcha", whole and in order.
Json memory(const std::string& folder, bool force);

// The memory answer of one knowledge document.
Json memory_of(const Json& knowledge);

}  // namespace corvex::logbook
