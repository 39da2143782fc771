// The workspace's append-only logbook: one JSON object per line, one file per
// UTC calendar month, in the folder "logbook" of the data folder. This is the
// append half; reading the events back comes with the logbook views.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::logbook {

// `folder`/logbook.
std::filesystem::path dir(const std::filesystem::path& folder);

// White space runs as one blank, cut to `max` characters with "…".
std::string one_line(std::string_view text, std::size_t max);

// The event as it is stored: the kept members, cut and stamped. Fails with
// "An event needs a kind (a-z, dot, underscore)."
[[nodiscard]] Result<Json> normalise(const Json& event, std::int64_t now_ms);

// Appends the event to the current month's file in `logbook` (created 0700,
// files 0600); answers the event as stored. "The logbook for this month is
// full." once a month file holds 16 MiB.
[[nodiscard]] Result<Json> append(const std::filesystem::path& logbook, const Json& event);

}  // namespace corvex::logbook
