// The front-end commands this folder answers itself: `worker_turn_on_plan`
// (the plan of vaults, budget and previous opt-in for turning task pickup
// on; always a document, the stayed-off answer for any failure).
#pragma once

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::tasks {

void register_commands(command::Registry& registry);

}  // namespace corvex::tasks
