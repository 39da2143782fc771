// The front-end commands of signed team actions and team plans.
#pragma once

#include "base/json.hpp"
#include "bus/signer.hpp"

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::team_sign {

// task_propose_signed, worker_turn_on_signed, plan_updates, plan_release,
// plan_publish, plan_send_offered.
void register_commands(command::Registry& registry);

// Signs a team message or vault note of the bus with this computer's chat
// key (`chat_signer::send`); app/'s wiring makes it the bus's signer.
Json sign_for_bus(bus::Signed kind, const Json& fields);

}  // namespace corvex::team_sign
