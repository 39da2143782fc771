// The one list of modules that implement front-end commands. Add a module's
// register_commands here when it lands.
#include "lib/registry.hpp"

#include "agents.hpp"
#include "keys_file.hpp"
#include "lib/shell_commands.hpp"
#include "lib/terminals.hpp"
#include "platform.hpp"

namespace corvex::lib {

void register_all_commands(Registry& registry) {
    platform::register_commands(registry);
    shell_commands::register_commands(registry);
    keys_file::register_commands(registry);
    terminals::register_commands(registry);
    agents::register_commands(registry);
}

}  // namespace corvex::lib
