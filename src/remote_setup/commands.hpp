// The front-end commands of host setup.
#pragma once

namespace corvex::app {
class Registry;
}

namespace corvex::remote_setup {

void register_commands(app::Registry& registry);

}  // namespace corvex::remote_setup
