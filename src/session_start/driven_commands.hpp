// The commands that start and steer a session on a session driver
// (`agent_start`, `agent_prompt`, `agent_respond`, `agent_set_role`). The
// runtime core (agents/) does the work; these commands gather what it applies
// from the folders above it, the role catalogue's guard, the product-model
// refusal, the team's rules, and the parts of the app a start prepares the
// session with, and pass them in, so a reader follows each call from here.
#pragma once

#include "agents/agent_start.hpp"

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::session_start {

// The rules and links of a driven start as the app has them now: the role
// guard and refusal of this folder, the team lookup `set_team_rules` put
// there, the protocol client (`acp::agents_link`), the attachment
// (`attach::AgentsLink`, the stop command's too) and model access
// (`access::agents_link`) unless others are given, and the Orchestrator as
// the wiring filled its slot (`agents::neighbours`).
agents::StartPolicy start_policy(std::shared_ptr<agents::AttachLink> attach = {},
                                 std::shared_ptr<agents::AccessLink> access = {});

// agent_start, agent_prompt, agent_respond, agent_set_role; `agent_start`
// starts with `start_policy(attach, access)`.
void register_driven_commands(command::Registry& registry, std::shared_ptr<agents::AttachLink> attach = {},
                              std::shared_ptr<agents::AccessLink> access = {});

}  // namespace corvex::session_start
