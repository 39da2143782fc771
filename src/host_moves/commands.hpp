// The front-end commands of moving sessions between this computer and hosts.
#pragma once

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::host_moves {

// remote_move_tops, remote_move_preflight, remote_move_group, remote_back_tx,
// remote_move_back_preflight, remote_move_back, remote_back_mark,
// remote_back_unmark, remote_back_pending, remote_end_moved.
void register_commands(command::Registry& registry);

}  // namespace corvex::host_moves
