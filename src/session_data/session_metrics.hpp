// A companion session's running statistics ("session.stats").
#pragma once

#include <string_view>

#include "base/json.hpp"

namespace corvex::session_metrics {

// The context answer of "session.stats" for companion session `id`; an id
// the companion cannot know is refused without asking it. Never fails.
Json stats(std::string_view id);

}  // namespace corvex::session_metrics
