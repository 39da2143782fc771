// The janitor's front-end commands: a pass, and retiring a closed session's
// workers.
#pragma once

namespace corvex::app {
class Registry;
}

namespace corvex::hygiene {

// hygiene_tick, hygiene_retire_session.
void register_commands(app::Registry& registry);

}  // namespace corvex::hygiene
