// The one list of modules that implement front-end commands. Add a module's
// register_commands here when it lands.
#include "lib/registry.hpp"

#include "lib/open_link.hpp"

namespace corvex::lib {

void register_all_commands(Registry& registry) {
    open_link::register_commands(registry);
}

}  // namespace corvex::lib
