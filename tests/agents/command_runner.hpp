// Runs a front-end command of the agents module the way the dispatcher does:
// by name, with a JSON payload, without application state.
#pragma once

#include <string>

#include "agents/commands.hpp"
#include "command/registry.hpp"

namespace corvex::agents::fakes {

inline Result<Json> run_command(const std::string& name, Json payload) {
    command::Registry registry;
    register_commands(registry);
    const command::Handler* handler = registry.find(name);
    if (!handler) return fail("no such command " + name);
    command::Call call(name, std::move(payload), nullptr, nullptr);
    return (*handler)(call);
}

}  // namespace corvex::agents::fakes
