// The knowledge view's command: `project_knowledge`.
#pragma once

namespace corvex::app {
class Registry;
}

namespace corvex::knowledge {
void register_commands(app::Registry& registry);
}
