// The front-end commands of signed team actions and team plans.
#pragma once

namespace corvex::app {
class Registry;
}

namespace corvex::team_sign {

// task_propose_signed, worker_turn_on_signed, plan_updates, plan_release,
// plan_publish, plan_send_offered.
void register_commands(app::Registry& registry);

}  // namespace corvex::team_sign
