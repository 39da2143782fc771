// Team messages signed as the person with this computer's chat key, as the
// bus reaches them: the signer lives in team_sign/, which sits above the bus
// and reads its post answer, so the commands that send signed are handed it
// when they are registered.
#pragma once

#include <functional>

#include "base/json.hpp"

namespace corvex::bus {

// A message in a team channel, a direct message, or an agent-bus question or
// progress note put into the team vault as the person.
enum class Signed { Post, Dm, Bus };

// Signs and sends one message; one answer object for the caller, success or
// refusal. Blocks for its service calls (call it from a worker).
using Signer = std::function<Json(Signed kind, const Json& fields)>;

// Sends through `signer`; without one, the refusal
// {"ok": false, "code": "signer_missing", "error"}: nothing is sent.
Json send_signed(const Signer& signer, Signed kind, const Json& fields);

}  // namespace corvex::bus
