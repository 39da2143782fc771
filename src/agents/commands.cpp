/*
 * Puts the agent functions behind named commands: each handler reads its typed arguments from the
 * call, runs the function and answers JSON. The handlers hold no state of their own apart from the
 * two links that `agent_stop` captures.
 */
#include "agents/commands.hpp"

#include "agents/blocking.hpp"
#include "agents/models_catalog.hpp"
#include "command/args.hpp"
#include "command/registry.hpp"

namespace corvex::agents {

namespace {

Result<Json> null_or_error(Status status) {
    if (!status) return std::unexpected(std::move(status).error());
    return Json(nullptr);
}

Result<Json> agent_profiles(command::Call&) {
    Json out = Json::array();
    for (const auto& p : profiles()) out.push_back(p.to_json());
    return out;
}

Result<Json> agent_tui_line_command(command::Call& call) {
    TRY(auto a, command::args::AgentTuiLine::read(call));
    // An unknown agent or unacceptable id answers null, not an error.
    auto line = agent_tui_line(a.agent, a.id);
    return line ? Json(*line) : Json(nullptr);
}

Result<Json> agent_set_mode(command::Call& call) {
    TRY(auto a, command::args::AgentSetMode::read(call));
    return null_or_error(set_session_mode(a.id, a.mode));
}

Result<Json> models_catalog_command(command::Call& call) {
    TRY(auto a, command::args::ModelsCatalog::read(call));
    // The work runs on a worker thread while this one waits. Any failure, even a job that could
    // not start, is answered with the `absent` value, so the caller sees no error.
    auto state = blocking::run<Json>([force = a.force]() -> Result<Json> { return models_catalog::state(force); });
    return state ? std::move(*state) : models_catalog::absent();
}


}  // namespace

void register_commands(command::Registry& registry, std::shared_ptr<AttachLink> attach,
                       std::shared_ptr<OrchestratorLink> orchestrator) {
    // The stop handler dereferences both links, so neither may stay null.
    if (!attach) attach = std::make_shared<AttachLink>();
    if (!orchestrator) orchestrator = stand_in_orchestrator();
    registry.add("agent_profiles", agent_profiles);
    registry.add("agent_tui_line", agent_tui_line_command);
    registry.add("agent_set_mode", agent_set_mode);
    registry.add("agent_stop", [attach, orchestrator](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::AgentStop::read(call));
        // Answers null for a session that is not running too, and may return before the driver has
        // finished stopping.
        stop_session(a.id, *attach, *orchestrator);
        return Json(nullptr);
    });
    registry.add("models_catalog", models_catalog_command);
}

}  // namespace corvex::agents
