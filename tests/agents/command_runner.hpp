// Runs a front-end command of the agents module the way the dispatcher does:
// by name, with a JSON payload, without application state.
#pragma once

#include <string>

#include "agents.hpp"
#include "lib/registry.hpp"

namespace corvex::agents::fakes {

inline Result<Json> run_command(const std::string& name, Json payload) {
    lib::Registry registry;
    register_commands(registry);
    const lib::Handler* handler = registry.find(name);
    if (!handler) return fail("no such command " + name);
    lib::Call call(name, std::move(payload), nullptr, nullptr);
    return (*handler)(call);
}

}  // namespace corvex::agents::fakes
