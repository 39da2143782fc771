// The front-end command `rights_status`: whether the companion on this
// computer enforces session rights. Hosts are checked only when a session
// starts there, so any other host answers {"known": false}.
#pragma once

#include "base/json.hpp"

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::rights {

// The status of this computer: {"known": true, "ok", "why"}. Blocks (it may
// probe the companion).
Json local_status();

void register_commands(command::Registry& registry);

}  // namespace corvex::rights
