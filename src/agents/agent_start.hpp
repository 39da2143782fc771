// Starting a driven agent session (`agent_start`): an agent the workspace
// steers through a session driver, as a worker or as the Orchestrator.
//
// The start checks (known agent, not Claude Code's terminal profile,
// Orchestrator capability, approvals for starts the person did not make, the
// role guard, the product-model refusal, the driver), prepares the request
// (start ticket, attachment, environment, MCP servers, model access, client
// calls, attachment record, Orchestrator and worker registrations), starts
// the driver, records the running session and, for the Orchestrator and
// guided workers, sends the held-back first prompt with its brief.
//
// Front-end contract: `person` is true only for a start the person made
// themselves. It lets an agent that runs tools without asking for approval
// start; the Orchestrator and every other caller leave it false.
//
// The role guard, the product-model refusal, the team's rules and the parts
// of the app a start prepares the session with (the Orchestrator, the gateway
// attachment, model access, the protocol client) come in the request
// (`StartArgs::policy`), gathered by the command that makes the start.
// The Orchestrator's link is the only way a start reaches the Orchestrator.
//
// Every blocking step runs on the blocking pool while the start waits; a
// stop of the session (`agent_stop`) before the last ticket check makes the
// start answer "start cancelled" without starting the agent.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/neighbours.hpp"
#include "agents/orchestrator_link.hpp"
#include "agents/start_policy.hpp"
#include "agents/start_records.hpp"
#include "base/error.hpp"

namespace corvex::agents {

// What a start applies and prepares the session with. An empty rule refuses
// (start_policy.hpp); an empty team lookup knows no team; a null link is its
// stand-in (neighbours.hpp, orchestrator_link.hpp).
struct StartPolicy {
    RoleGuard role_guard = {};
    ModelRefusal corvex_refusal = {};
    TeamRules team_decisions = {};
    std::shared_ptr<OrchestratorLink> orchestrator = {};
    std::shared_ptr<AttachLink> attach = {};
    std::shared_ptr<AccessLink> access = {};
    std::shared_ptr<AcpLink> acp = {};
    // The Orchestrator's write rule and automatic answers, handed to its own
    // conversations' protocol sessions (`SessionRules`); empty: an
    // Orchestrator conversation writes nothing and asks the person every time.
    WriteJudge judge_write = {};
    AutoAllow auto_allow = {};
};

struct StartArgs {
    std::string id = {};     // workspace session id
    std::string agent = {};  // profile id
    std::string cwd = {};    // ignored for the Orchestrator
    std::optional<std::string> resume_id = {};
    std::optional<std::string> prompt = {};
    bool person = false;
    bool queen = false;
    bool queen_ask = false;
    std::optional<std::string> role = {};  // ignored for the Orchestrator
    std::optional<std::vector<std::string>> files = {};
    StartPolicy policy = {};
};

// The start; answers the driver's result or the sentence that stopped it.
[[nodiscard]] Result<StartResult> agent_start(const StartArgs& args);

// The list with `pairs` merged in: a name already there takes the new value
// in its place, new names are appended in order.
EnvPairs merge_env(EnvPairs list, const EnvPairs& pairs);

}  // namespace corvex::agents
