// The front-end commands of the Claude Code driver: side conversations
// (`side_ask`, `side_stop`) and the recent conversations on this computer
// (`recent_sessions`, `find_conversations`).
#pragma once

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::claude_stream {

void register_commands(command::Registry& registry);

}  // namespace corvex::claude_stream
