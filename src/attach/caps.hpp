// What the installed companion offers for attaching a session (its hook
// profiles, the variable that picks a profile, the header its model proxy
// reads a session from, its version), asked once and kept in a process-wide
// cache that is refreshed in the background after two minutes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvex::attach {

struct Caps {
    std::vector<std::string> profiles = {};
    std::optional<std::string> profile_env = {};
    std::optional<std::string> session_header = {};
    std::optional<std::string> version = {};

    bool operator==(const Caps&) const = default;
};

// The first line of `text` that is a JSON object with "kind" "capabilities",
// read member by member; the empty record when there is none.
Caps caps_from_output(std::string_view text);
// The second word of the first line whose first word is exactly "cor-vex".
std::optional<std::string> version_of(std::string_view text);
// Both outputs in one text (a host script's section): the document, and the
// version line when the document has no version.
Caps caps_of_output(std::string_view text);

// Runs `line` in the login shell (login environment applied) with empty
// input and error output dropped; its output, or none when it could not
// start or overran `limit` (then it is ended).
std::optional<std::string> run_limited(const std::string& line, std::chrono::nanoseconds limit);

// Asks the companion now: "cor-vex capabilities --json" (8 s), then, without
// a version, "cor-vex --version" (5 s).
Caps fetch_caps();
void store_caps(Caps caps);
// A copy of the cached record; the empty record while nothing is cached.
Caps cached_caps();
// Makes sure the cache is filled and younger than 120 s: an empty cache is
// filled on the calling thread, an old one refreshed on a thread of its own
// (one at a time). Captures the login environment first. Never fails.
void prepare();

namespace testing {
// Makes the cached record `age` old (tests of the refresh).
void age_cache(std::chrono::seconds age);
// Forgets the cached record.
void clear_cache();
// Whether a background refresh runs.
bool refreshing();
}  // namespace testing

}  // namespace corvex::attach
