// The front-end commands of host sessions: which are live, typing and
// keys, the frozen test, folders and clones, and closing a host's shared
// connection. Files for a session ("remote_attach") are sent by the chat
// attachments above (`chat_files::register_commands`).
#pragma once

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::remote {

void register_session_commands(command::Registry& registry);

}  // namespace corvex::remote
