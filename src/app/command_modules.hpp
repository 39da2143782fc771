// The one list of command modules: every built module registers its
// commands here, at the top, so the modules never know one another.
#pragma once

#include "command/registry.hpp"
#include "gateway/health.hpp"

namespace corvex::app {

// Registers the functions of every built module (their wiring slots are
// filled before, by `wire`).
void register_all_commands(command::Registry& registry);

// The health page's facts that session folders own: the access proxy's state
// and whether Claude Code's user configuration names the companion's server.
health::Facts health_facts();

}  // namespace corvex::app
