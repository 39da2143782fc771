#include "agents/commands.hpp"

#include "agents/agent_start.hpp"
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

Result<Json> agent_set_role(command::Call& call) {
    TRY(auto id, call.arg<std::string>("id"));
    TRY(auto agent, call.arg<std::string>("agent"));
    TRY(auto role, call.arg<std::string>("role"));
    return null_or_error(set_role(id, agent, role));
}

Result<Json> agent_prompt(command::Call& call) {
    TRY(auto id, call.arg<std::string>("id"));
    TRY(auto text, call.arg<std::string>("text"));
    TRY(auto files, call.opt_arg<std::vector<std::string>>("files"));
    return null_or_error(prompt_session(id, std::move(text), files.value_or(std::vector<std::string>{})));
}

Result<Json> agent_respond(command::Call& call) {
    TRY(auto id, call.arg<std::string>("id"));
    TRY(auto request_id, call.arg<std::string>("requestId"));
    TRY(auto option_id, call.arg<std::string>("optionId"));
    return null_or_error(respond_session(id, request_id, option_id));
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

Result<Json> agent_start_command(command::Call& call) {
    StartArgs args;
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
    TRY(StartResult started, agent_start(args));
    return started.to_json();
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
    registry.add("agent_set_role", agent_set_role);
    registry.add("agent_prompt", agent_prompt);
    registry.add("agent_respond", agent_respond);
    registry.add("agent_cancel", agent_cancel);
    registry.add("agent_set_mode", agent_set_mode);
    registry.add("agent_stop", agent_stop);
    registry.add("agent_start", agent_start_command);
    registry.add("models_catalog", models_catalog_command);
}

}  // namespace corvex::agents
