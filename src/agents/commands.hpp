// The agent runtime core: one event model for every session, the session
// drivers and their registries, the agent catalogue, the role guard, the error
// classifiers and refusal texts, and Claude Code's hook events.
#pragma once

#include "agents/catalog.hpp"
#include "agents/classify.hpp"
#include "agents/control.hpp"
#include "agents/drivers.hpp"
#include "agents/events.hpp"
#include "agents/guard.hpp"
#include "agents/hook_events.hpp"
#include "agents/neighbours.hpp"
#include "agents/orchestrator_link.hpp"
#include "agents/start_records.hpp"

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::agents {

// agent_profiles, agent_tui_line, agent_set_mode, agent_stop, models_catalog.
// The commands that start and steer a driven session with the rules and the
// gate of folders above this one (agent_start, agent_prompt, agent_respond,
// agent_cancel, agent_set_role) are registered by session_start/
// (driven_commands.hpp).
// `attach` is the attachment whose start tickets a stop cancels and
// `orchestrator` the Orchestrator's link a stop clears and ends the
// registrations through (the stand-ins when none).
void register_commands(command::Registry& registry, std::shared_ptr<AttachLink> attach,
                       std::shared_ptr<OrchestratorLink> orchestrator = {});

}  // namespace corvex::agents
