// The front-end commands of the remote hosts: the registry's load and save,
// the host probe and the machine suggestions.
#pragma once

namespace corvex::app {
class Registry;
}

namespace corvex::remote {

void register_commands(app::Registry& registry);

}  // namespace corvex::remote
