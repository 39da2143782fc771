// The checkpoints' front-end commands: the points of a session, forgetting
// them, and cancelling a running going-back operation.
#pragma once

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::rewind {

void register_commands(command::Registry& registry);

}  // namespace corvex::rewind
