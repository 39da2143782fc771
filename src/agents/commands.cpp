#include "agents/commands.hpp"

#include "app/registry.hpp"

namespace corvex::agents {

namespace {

Result<Json> null_or_error(Status status) {
    if (!status) return std::unexpected(std::move(status).error());
    return Json(nullptr);
}

Result<Json> agent_profiles(app::Call&) {
    Json out = Json::array();
    for (const auto& p : profiles()) out.push_back(p.to_json());
    return out;
}

Result<Json> agent_tui_line_command(app::Call& call) {
    TRY(auto agent, call.arg<std::string>("agent"));
    TRY(auto id, call.arg<std::string>("id"));
    auto line = agent_tui_line(agent, id);
    return line ? Json(*line) : Json(nullptr);
}

Result<Json> agent_set_role(app::Call& call) {
    TRY(auto id, call.arg<std::string>("id"));
    TRY(auto agent, call.arg<std::string>("agent"));
    TRY(auto role, call.arg<std::string>("role"));
    return null_or_error(set_role(id, agent, role));
}

Result<Json> agent_prompt(app::Call& call) {
    TRY(auto id, call.arg<std::string>("id"));
    TRY(auto text, call.arg<std::string>("text"));
    TRY(auto files, call.opt_arg<std::vector<std::string>>("files"));
    return null_or_error(prompt_session(id, std::move(text), files.value_or(std::vector<std::string>{})));
}

Result<Json> agent_respond(app::Call& call) {
    TRY(auto id, call.arg<std::string>("id"));
    TRY(auto request_id, call.arg<std::string>("requestId"));
    TRY(auto option_id, call.arg<std::string>("optionId"));
    return null_or_error(respond_session(id, request_id, option_id));
}

Result<Json> agent_cancel(app::Call& call) {
    TRY(auto id, call.arg<std::string>("id"));
    return null_or_error(cancel_session(id));
}

Result<Json> agent_set_mode(app::Call& call) {
    TRY(auto id, call.arg<std::string>("id"));
    TRY(auto mode, call.arg<std::string>("mode"));
    return null_or_error(set_session_mode(id, mode));
}

Result<Json> agent_stop(app::Call& call) {
    TRY(auto id, call.arg<std::string>("id"));
    stop_session(id);
    return Json(nullptr);
}

}  // namespace

void register_commands(app::Registry& registry) {
    registry.add("agent_profiles", agent_profiles);
    registry.add("agent_tui_line", agent_tui_line_command);
    registry.add("agent_set_role", agent_set_role);
    registry.add("agent_prompt", agent_prompt);
    registry.add("agent_respond", agent_respond);
    registry.add("agent_cancel", agent_cancel);
    registry.add("agent_set_mode", agent_set_mode);
    registry.add("agent_stop", agent_stop);
}

}  // namespace corvex::agents
