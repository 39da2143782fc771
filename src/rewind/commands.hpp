// The checkpoints' front-end commands: the points of a session, forgetting
// them, and cancelling a running going-back operation.
#pragma once

#include "review/turns.hpp"

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::rewind {

void register_commands(command::Registry& registry);

// What a turn's start mark hands on (app/'s wiring gives it to the review):
// remember the tree, after finishing what a killed going back left there.
review::StartHook turn_start_hook();

}  // namespace corvex::rewind
