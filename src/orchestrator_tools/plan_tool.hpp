// The tool through which the Orchestrator puts work of two or more sessions
// to the person as one plan: a folder per topic, a session per role. The
// catalogue lists it last; the front end checks the plan's limits and shows
// the card.
#pragma once

#include "base/json.hpp"

namespace corvex::plan_tool {

// The definition of `cloud_propose_plan`: name, description, input schema.
Json tool();

}  // namespace corvex::plan_tool
