// The one list of command modules: every built module registers its
// commands here, at the top, so the modules never know one another.
#pragma once

#include "command/registry.hpp"

namespace corvex::app {

// Registers the functions of every built module, after `fill_slots`.
void register_all_commands(command::Registry& registry);

// Fills the slots through which lower folders read what higher ones own:
// the sign-in's key binders, the health page's facts of the access proxy and of Claude Code's
// configuration. A second call fills them again with the same.
void fill_slots();

}  // namespace corvex::app
