// What the cloud status may say about the team stop, read from the `team_stop`
// block of the companion's status document. Trust is asymmetric: an active
// stop is always shown (unless the companion keeps nothing about it), while
// the absence of a stop is believed only when the companion's knowledge is
// "fresh" and at most 900 s old; otherwise the state is unknown.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "cloud/text_rules.hpp"

namespace corvex::cloud {

// The block is present and null, or its cache mark is "missing".
bool nothing_kept(const Json& status);
// Nothing kept, or a released stop that is not known fresh and young.
bool cloud_stop_unknown(const Json& status);
// The active stop as {since, by, reason, generation}; none when no stop
// is in force or the state is unknown.
std::optional<Json> cloud_stop_of(const Json& status);
// The released stop's generation, or null.
Json cloud_release_of(const Json& status);
// The boolean right `key` ("may_stop", "may_release"), or null.
Json cloud_may(const Json& status, std::string_view key);

}  // namespace corvex::cloud
