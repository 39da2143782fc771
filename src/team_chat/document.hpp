// The one reader that turns a reply of the companion's local service into the
// answer the front end understands; the team chat commands and the team
// signers read their replies with it.
#pragma once

#include "base/json.hpp"
#include "companion/instance_routes.hpp"

namespace corvex::team_chat {

// {"ok": true, "doc"} for a successful reply; the refusal of
// `refusal::refused` (empty fallback) for a document of kind "error" or a
// status outside 200 to 299; {"ok": false, "code": "unknown", "error":
// "Corvex answered without a document."} for a reply that is not JSON.
Json document(const instance::Reply& reply);

}  // namespace corvex::team_chat
