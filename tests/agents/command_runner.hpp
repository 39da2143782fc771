// Runs a front-end command of the agents module, or one of the driven-start
// commands session_start/ registers over it, the way the dispatcher does: by
// name, with a JSON payload, without application state.
#pragma once

#include <string>

#include "agents/commands.hpp"
#include "attach/agents_link.hpp"
#include "command/registry.hpp"
#include "session_start/driven_commands.hpp"

namespace corvex::agents::fakes {

// `attach` and `access`, when given, stand for the attachment and model
// access, `gate` and `orchestrator` for the Orchestrator's gate and link.
inline Result<Json> run_command(const std::string& name, Json payload, std::shared_ptr<AttachLink> attach = {},
                                std::shared_ptr<AccessLink> access = {},
                                session_start::Gate gate = session_start::orchestrator_gate(),
                                std::shared_ptr<OrchestratorLink> orchestrator = {}) {
    command::Registry registry;
    register_commands(registry, attach ? attach : std::make_shared<attach::AgentsLink>(), orchestrator);
    session_start::register_driven_commands(registry, attach, access, std::move(gate), std::move(orchestrator));
    const command::Handler* handler = registry.find(name);
    if (!handler) return fail("no such command " + name);
    command::Call call(name, std::move(payload), nullptr, nullptr);
    return (*handler)(call);
}

}  // namespace corvex::agents::fakes
