// The front-end commands of signed team actions and team plans.
#pragma once

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::team_sign {

// task_propose_signed, worker_turn_on_signed, plan_updates, plan_release,
// plan_publish, plan_send_offered; also installs the bus's signer.
void register_commands(command::Registry& registry);

// Has the bus sign its team messages and vault notes with this computer's
// chat key (`bus::set_signer`, `chat_signer::send`).
void install_signer();

}  // namespace corvex::team_sign
