// The checkpoints' front-end commands: the points of a session, forgetting
// them, and cancelling a running going-back operation.
#pragma once

namespace corvex::app {
class Registry;
}

namespace corvex::rewind {

void register_commands(app::Registry& registry);

}  // namespace corvex::rewind
