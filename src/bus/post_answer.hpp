// The one reading of the companion's answer to a bus post, shared by the
// bus's own posts, the posts to the team vault and the signed team messages.
#pragma once

#include <optional>

#include "base/json.hpp"

namespace corvex::bus {

// {"ok": true, "ids", "cloud", "sender"} for an "agent.post" or "bus.post"
// document; {"ok": false, "code"?, "error"} for a refusal or no document.
// Pure; never fails.
Json post_answer(const std::optional<Json>& document);

}  // namespace corvex::bus
