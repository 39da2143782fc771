// Team messages signed as the person with this computer's chat key, as the
// bus reaches them: the signer lives in team_sign/, which sits above the bus
// and reads its post answer; app/'s wiring fills the slot "bus/signer".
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

// Fills the slot (only app/'s wiring, and tests); an empty one takes it away again.
void set_signer(Signer signer);

// Sends through the installed signer; without one, the refusal
// {"ok": false, "code": "signer_missing", "error"}: nothing is sent.
Json send_signed(Signed kind, const Json& fields);

}  // namespace corvex::bus
