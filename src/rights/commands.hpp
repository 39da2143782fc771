// The front-end command `rights_status`: whether the companion on this
// computer enforces session rights. Hosts are checked only when a session
// starts there, so any other host answers {"known": false}.
#pragma once

#include "base/json.hpp"

namespace corvex::app {
class Registry;
}

namespace corvex::rights {

// The status of this computer: {"known": true, "ok", "why"}. Blocks (it may
// probe the companion).
Json local_status();

void register_commands(app::Registry& registry);

}  // namespace corvex::rights
