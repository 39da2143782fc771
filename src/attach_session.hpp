// What the companion's attachment keeps per session on this computer: the
// start tickets and the session's own environment pairs.
//
// Start tickets: the newest start of a session id wins. Every start (and
// every stop) advances the id's ticket; a start in progress checks at fixed
// points whether its ticket is still the current one and gives up when not.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace corvex::attach {

// Advances the ticket of `id` and answers it; the first ticket of an id is 1.
std::uint64_t bump(const std::string& id);
// Whether no later `bump` of `id` happened since `ticket` was handed out.
bool ticket_current(const std::string& id, std::uint64_t ticket);

// The companion's environment of a session: COR_VEX_SESSION_ID = `id`; an
// empty list for an id that is not 1 to 128 ASCII letters, digits, "-", ".",
// ":" or "_".
std::vector<std::pair<std::string, std::string>> session_env(const std::string& id);

}  // namespace corvex::attach
