#include "agents/commands.hpp"

#include "agents/blocking.hpp"
#include "agents/models_catalog.hpp"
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
    TRY(auto agent, call.arg<std::string>("agent"));
    TRY(auto id, call.arg<std::string>("id"));
    auto line = agent_tui_line(agent, id);
    return line ? Json(*line) : Json(nullptr);
}

Result<Json> agent_cancel(command::Call& call) {
    TRY(auto id, call.arg<std::string>("id"));
    return null_or_error(cancel_session(id));
}

Result<Json> agent_set_mode(command::Call& call) {
    TRY(auto id, call.arg<std::string>("id"));
    TRY(auto mode, call.arg<std::string>("mode"));
    return null_or_error(set_session_mode(id, mode));
}

Result<Json> models_catalog_command(command::Call& call) {
    TRY(auto force, call.arg<bool>("force"));
    auto state = blocking::run<Json>([force]() -> Result<Json> { return models_catalog::state(force); });
    return state ? std::move(*state) : models_catalog::absent();
}

Result<Json> agent_stop(command::Call& call) {
    TRY(auto id, call.arg<std::string>("id"));
    stop_session(id);
    return Json(nullptr);
}

}  // namespace

void register_commands(command::Registry& registry) {
    registry.add("agent_profiles", agent_profiles);
    registry.add("agent_tui_line", agent_tui_line_command);
    registry.add("agent_cancel", agent_cancel);
    registry.add("agent_set_mode", agent_set_mode);
    registry.add("agent_stop", agent_stop);
    registry.add("models_catalog", models_catalog_command);
}

}  // namespace corvex::agents
