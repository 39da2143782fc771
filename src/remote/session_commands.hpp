// The front-end commands of host sessions: which are live, typing and
// keys, the frozen test, files for a session, folders and clones, and
// closing a host's shared connection.
#pragma once

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::remote {

void register_session_commands(command::Registry& registry);

}  // namespace corvex::remote
