// The knowledge view's command: `project_knowledge`.
#pragma once

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::knowledge {
void register_commands(command::Registry& registry);
}
