#include "session_start/driven_commands.hpp"

#include <vector>

#include "acp/driver.hpp"
#include "agents/control.hpp"
#include "agents/guard.hpp"
#include "agents/neighbours.hpp"
#include "command/call.hpp"
#include "command/registry.hpp"
#include "session_start/claude_start.hpp"
#include "session_start/role_guard.hpp"
#include "session_start/role_refusal.hpp"

namespace corvex::session_start {

namespace {

Result<Json> null_or_error(Status status) {
    if (!status) return std::unexpected(std::move(status).error());
    return Json(nullptr);
}

Result<Json> agent_set_role(command::Call& call) {
    TRY(auto id, call.arg<std::string>("id"));
    TRY(auto agent, call.arg<std::string>("agent"));
    TRY(auto role, call.arg<std::string>("role"));
    return null_or_error(agents::set_role(id, agent, role, role_guard, acp::agents_link()));
}

Result<Json> agent_prompt(command::Call& call) {
    TRY(auto id, call.arg<std::string>("id"));
    TRY(auto text, call.arg<std::string>("text"));
    TRY(auto files, call.opt_arg<std::vector<std::string>>("files"));
    return null_or_error(agents::prompt_session(id, std::move(text), files.value_or(std::vector<std::string>{}),
                                                agents::neighbours().orchestrator));
}

Result<Json> agent_respond(command::Call& call) {
    TRY(auto id, call.arg<std::string>("id"));
    TRY(auto request_id, call.arg<std::string>("requestId"));
    TRY(auto option_id, call.arg<std::string>("optionId"));
    return null_or_error(agents::respond_session(id, request_id, option_id, agents::neighbours().orchestrator));
}

Result<Json> agent_start(command::Call& call) {
    agents::StartArgs args;
    TRY(args.id, call.arg<std::string>("id"));
    TRY(args.agent, call.arg<std::string>("agent"));
    TRY(args.cwd, call.arg<std::string>("cwd"));
    TRY(args.resume_id, call.opt_arg<std::string>("resumeId"));
    TRY(args.prompt, call.opt_arg<std::string>("prompt"));
    TRY(auto person, call.opt_arg<bool>("person"));
    TRY(auto queen, call.opt_arg<bool>("queen"));
    TRY(auto queen_ask, call.opt_arg<bool>("queenAsk"));
    TRY(args.role, call.opt_arg<std::string>("role"));
    TRY(args.files, call.opt_arg<std::vector<std::string>>("files"));
    args.person = person.value_or(false);
    args.queen = queen.value_or(false);
    args.queen_ask = queen_ask.value_or(false);
    args.policy = start_policy();
    TRY(agents::StartResult started, agents::agent_start(args));
    return started.to_json();
}

}  // namespace

agents::StartPolicy start_policy() {
    agents::Neighbours n = agents::neighbours();
    return agents::StartPolicy{
        .role_guard = role_guard,
        .corvex_refusal = corvex_refusal,
        .team_decisions = team_rules_lookup(),
        .orchestrator = std::move(n.orchestrator),
        .attach = std::move(n.attach),
        .access = std::move(n.access),
        .acp = acp::agents_link(),
    };
}

void register_driven_commands(command::Registry& registry) {
    registry.add("agent_set_role", agent_set_role);
    registry.add("agent_prompt", agent_prompt);
    registry.add("agent_respond", agent_respond);
    registry.add("agent_start", agent_start);
}

}  // namespace corvex::session_start
