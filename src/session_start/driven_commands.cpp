/*
 * Turns each driven-session command into one call of the runtime core. The argument reader runs
 * first, so a bad call ends before anything changes, and the handler then adds the rules the core
 * has to apply. Prompts, answers and cancels go through a gate copied into the registered handler,
 * while a start gets a policy made from the given links or the app's own. Success is JSON null,
 * except for a start, which answers its result.
 */
#include "session_start/driven_commands.hpp"

#include <vector>

#include "access/commands.hpp"
#include "acp/driver.hpp"
#include "agents/control.hpp"
#include "agents/guard.hpp"
#include "agents/neighbours.hpp"
#include "attach/agents_link.hpp"
#include "command/args.hpp"
#include "command/call.hpp"
#include "command/registry.hpp"
#include "orchestrator/queen.hpp"
#include "orchestrator/worker_guide.hpp"
#include "session_start/claude_start.hpp"
#include "session_start/role_guard.hpp"
#include "session_start/role_refusal.hpp"

namespace corvex::session_start {

namespace {

// A core call has no value to show, so success becomes JSON null and the error passes through
// unchanged.
Result<Json> null_or_error(Status status) {
    if (!status) return std::unexpected(std::move(status).error());
    return Json(nullptr);
}

Result<Json> agent_set_role(command::Call& call) {
    TRY(auto a, command::args::AgentSetRole::read(call));
    return null_or_error(agents::set_role(a.id, a.agent, a.role, role_guard, acp::agents_link()));
}

Result<Json> agent_prompt(command::Call& call, const Gate& gate) {
    TRY(auto a, command::args::AgentPrompt::read(call));
    // A missing file list becomes an empty one. The brief is handed over uncalled because calling
    // it uses the pending briefs up; the core decides when that happens.
    auto files = std::move(a.files).value_or(std::vector<std::string>{});
    return null_or_error(agents::prompt_session(a.id, std::move(a.text), std::move(files), gate.brief));
}

// The answer's road: a gate card is settled here, anything else goes to the
// session's driver.
Result<Json> agent_respond(command::Call& call, const Gate& gate) {
    TRY(auto a, command::args::AgentRespond::read(call));
    // Only `NotACard` leaves the switch. A second answer to a settled card ends here with an error
    // instead of being passed on as a driver's question.
    switch (gate.answer(a.id, a.request_id, a.option_id)) {
    case queen_agent::Answer::Answered: return Json(nullptr);
    case queen_agent::Answer::AlreadyAnswered: return fail("This question was already answered.");
    case queen_agent::Answer::NotACard: break;
    }
    return null_or_error(agents::respond_session(a.id, a.request_id, a.option_id));
}

// The open cards are denied even when no driver runs the session.
Result<Json> agent_cancel(command::Call& call, const Gate& gate) {
    TRY(auto a, command::args::AgentCancel::read(call));
    gate.deny_open(a.id);
    return null_or_error(agents::cancel_session(a.id));
}

Result<Json> agent_start(command::Call& call, agents::StartPolicy policy) {
    TRY(auto a, command::args::AgentStart::read(call));
    agents::StartArgs args;
    args.id = std::move(a.id);
    args.agent = std::move(a.agent);
    args.cwd = std::move(a.cwd);
    args.resume_id = std::move(a.resume_id);
    args.prompt = std::move(a.prompt);
    // The three flags count as false when the caller leaves them out; the other values are moved
    // over as they were read.
    args.person = a.person.value_or(false);
    args.queen = a.queen.value_or(false);
    args.queen_ask = a.queen_ask.value_or(false);
    args.role = std::move(a.role);
    args.files = std::move(a.files);
    args.policy = std::move(policy);
    TRY(agents::StartResult started, agents::agent_start(args));
    return started.to_json();
}

}  // namespace

agents::StartPolicy start_policy(std::shared_ptr<agents::AttachLink> attach,
                                 std::shared_ptr<agents::AccessLink> access,
                                 std::shared_ptr<agents::OrchestratorLink> orchestrator) {
    // An empty link selects the app's own one. The parameters are this call's own copies, so
    // moving from them leaves the links held by the registered command intact for its next start.
    return agents::StartPolicy{
        .role_guard = role_guard,
        .corvex_refusal = corvex_refusal,
        .team_decisions = team_rules_lookup(),
        .orchestrator = orchestrator ? std::move(orchestrator) : queen::agents_link(),
        .attach = attach ? std::move(attach) : std::make_shared<attach::AgentsLink>(),
        .access = access ? std::move(access) : access::agents_link(),
        .acp = acp::agents_link(),
        .judge_write = queen_agent::judge_write,
        .auto_allow = queen_agent::auto_allow,
    };
}

Gate orchestrator_gate() {
    return Gate{
        .answer = queen_agent::answer,
        .deny_open = queen_agent::deny_open,
        .brief = [](const std::string& session, std::string text) {
            // The calls are nested: `queen_agent` extends the text first, and `worker_guide` then
            // works on that result.
            return worker_guide::with_brief(session, queen_agent::with_brief(session, std::move(text)));
        },
    };
}

void register_driven_commands(command::Registry& registry, std::shared_ptr<agents::AttachLink> attach,
                              std::shared_ptr<agents::AccessLink> access, Gate gate,
                              std::shared_ptr<agents::OrchestratorLink> orchestrator) {
    registry.add("agent_set_role", agent_set_role);
    // Each steering handler keeps its own copy of the gate, so the `gate` argument need not
    // outlive the registration.
    registry.add("agent_prompt", [gate](command::Call& call) { return agent_prompt(call, gate); });
    registry.add("agent_respond", [gate](command::Call& call) { return agent_respond(call, gate); });
    registry.add("agent_cancel", [gate](command::Call& call) { return agent_cancel(call, gate); });
    registry.add("agent_start", [attach, access, orchestrator](command::Call& call) {
        // Made at each start: the team's rules are read as the wiring has them then.
        return agent_start(call, start_policy(attach, access, orchestrator));
    });
}

}  // namespace corvex::session_start
