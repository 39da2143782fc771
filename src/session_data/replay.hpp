// A companion session's recorded activity (messages, tool calls, file reads
// and writes, shell commands, permission questions, turns, errors) as one
// document for the front end's replay. Never fails: every problem becomes
// {"ok": false, "error": sentence} (with the companion's "code" for a
// refusal).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "hostfs/hostfs.hpp"

namespace corvex::replay {

inline constexpr std::string_view kBadSession = "This session has no id Corvex knows.";
inline constexpr std::string_view kBadFilter = "Not a time or kind Corvex takes.";
inline constexpr int kLimit = 1000;

// 1 to 128 of ASCII letters, digits, "-", ".", ":" and "_", not starting with "-".
bool session_ok(std::string_view id);
// A UTC time of 20 to 30 characters: "-" 5th and 8th, "T" 11th, "Z" last,
// the rest digits, "-", ".", ":" and "T".
bool since_ok(std::string_view since);
// One of the ten event kinds, exactly.
bool kind_ok(std::string_view kind);

// The document of one answer: {ok, events, total, truncated} or a failure.
Json parse(bool ran_ok, std::string_view output, std::string_view error_output);

// The activity of companion session `session`: on this computer through the
// service ("activity.list", 25 s) or its command line (an argument vector,
// 25 s), with `since` and `kinds` applied; on a host without them
// ("filtered" false when any was asked). Adds "host", "filtered", "session".
Json read_window(const hostfs::At& at, std::string_view cwd, std::string_view session,
                 const std::optional<std::string>& since, const std::vector<std::string>& kinds);
Json read(const hostfs::At& at, std::string_view cwd, std::string_view session);

}  // namespace corvex::replay
