// The one list of command modules: every built module registers its
// commands here, at the top, so the modules never know one another.
#pragma once

#include "command/registry.hpp"

namespace corvex::app {

// Registers the functions of every built module (their wiring slots are
// filled before, by `wire`).
void register_all_commands(command::Registry& registry);

}  // namespace corvex::app
