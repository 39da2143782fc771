// The Landing client's front-end commands: `landing_source`,
// `landing_source_set`, `landing_status` (and the "landing-status" event),
// `landing_task`, `weave_land` and `weave_task_lands`.
#pragma once

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::landing {

void register_commands(command::Registry& registry);

}  // namespace corvex::landing
