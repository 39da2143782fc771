// The commands that start and steer a session on a session driver
// (`agent_start`, `agent_prompt`, `agent_respond`, `agent_cancel`,
// `agent_set_role`). The runtime core (agents/) does the work; these commands
// gather what it applies from the folders above it, the role catalogue's
// guard, the product-model refusal, the team's rules, the Orchestrator's gate
// and the parts of the app a start prepares the session with, and pass them
// in, so a reader follows each call from here.
#pragma once

#include <functional>
#include <string>

#include "agents/agent_start.hpp"
#include "agents/control.hpp"
#include "orchestrator/queen_agent.hpp"

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::session_start {

// The rules and links of a driven start as the app has them now: the role
// guard and refusal of this folder, the team lookup `set_team_rules` put
// there, the protocol client (`acp::agents_link`), the attachment
// (`attach::AgentsLink`, the stop command's too) and model access
// (`access::agents_link`) and the Orchestrator's link (`queen::agents_link`)
// unless others are given, and the Orchestrator's write rule and automatic
// answers for its own protocol conversations (`queen_agent::judge_write`,
// `queen_agent::auto_allow`).
agents::StartPolicy start_policy(std::shared_ptr<agents::AttachLink> attach = {},
                                 std::shared_ptr<agents::AccessLink> access = {},
                                 std::shared_ptr<agents::OrchestratorLink> orchestrator = {});

// The Orchestrator's gate as the steering commands meet it: an answer to a
// "cloud-gate-" card settles the card and never reaches the driver, a cancel
// denies the open cards first, and a prompt carries the pending briefs. The
// app's are orchestrator/'s own (`orchestrator_gate`); tests hand in others.
struct Gate {
    // Settles an open card of the session (`queen_agent::answer`).
    std::function<queen_agent::Answer(const std::string& session, const std::string& request_id,
                                      const std::string& option_id)>
        answer;
    // Denies every card still open for the session (`queen_agent::deny_open`).
    std::function<void(const std::string& session)> deny_open;
    // The prompt with the pending Orchestrator's and worker briefs in front,
    // each used up; else unchanged.
    agents::Brief brief;
};
Gate orchestrator_gate();

// agent_start, agent_prompt, agent_respond, agent_cancel, agent_set_role;
// `agent_start` starts with `start_policy(attach, access, orchestrator)`, the
// steering commands meet `gate`.
void register_driven_commands(command::Registry& registry, std::shared_ptr<agents::AttachLink> attach = {},
                              std::shared_ptr<agents::AccessLink> access = {}, Gate gate = orchestrator_gate(),
                              std::shared_ptr<agents::OrchestratorLink> orchestrator = {});

}  // namespace corvex::session_start
