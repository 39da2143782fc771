// The janitor's front-end commands: a pass, and retiring a closed session's
// workers.
#pragma once

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::hygiene {

// hygiene_tick, hygiene_retire_session.
void register_commands(command::Registry& registry);

}  // namespace corvex::hygiene
