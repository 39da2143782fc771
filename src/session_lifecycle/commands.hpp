// The front-end commands of the session end: clean-up, merged and rework
// checks, the lifecycle file, and the processes of a session's terminal.
#pragma once

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::session_lifecycle {

// session_cleanup, session_merged, session_rework, lifecycle_load,
// lifecycle_save, lifecycle_own.
void register_commands(command::Registry& registry);

}  // namespace corvex::session_lifecycle
