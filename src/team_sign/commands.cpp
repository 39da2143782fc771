#include "team_sign/commands.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "bus/signer.hpp"
#include "cloud/task_cache.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "companion/instance_channel.hpp"
#include "team_sign/chat_signer.hpp"
#include "team_sign/optin_signer.hpp"
#include "team_sign/plan_updates.hpp"
#include "team_sign/task_propose_signer.hpp"

namespace corvex::team_sign {
namespace {

namespace fs = std::filesystem;

bool is_folder(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::is_directory(path, ec);
}

// A project root the companion may be handed as an argument.
bool root_given(const std::string& root) {
    const std::string_view trimmed = utf8::trim(root);
    return !trimmed.empty() && !trimmed.starts_with("--");
}

std::optional<Json> capabilities() {
    auto channel = instance::channel_with(instance::Wait::No);
    if (!channel) return std::nullopt;
    return channel->caps;
}

Json publish_refused(std::string_view code) {
    Json out = Json::object();
    out["ok"] = false;
    out["code"] = std::string(code);
    return out;
}

chat_signer::Kind kind_of(bus::Signed kind) {
    switch (kind) {
    case bus::Signed::Post:
        return chat_signer::Kind::Post;
    case bus::Signed::Dm:
        return chat_signer::Kind::Dm;
    case bus::Signed::Bus:
        break;
    }
    return chat_signer::Kind::Bus;
}

}  // namespace

Json sign_for_bus(bus::Signed kind, const Json& fields) {
    chat_signer::Local link;
    chat_signer::ThisComputer keys;
    return chat_signer::send(link, keys, kind_of(kind), fields);
}

void register_commands(command::Registry& registry) {
    registry.add("task_propose_signed", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto title, call.arg<std::string>("title"));
        TRY(auto goal, call.opt_arg<std::string>("goal"));
        TRY(auto acceptance, call.arg<std::string>("acceptance"));
        return command::frame::failure_document(
            [=] {
                task_propose_signer::Local link;
                task_propose_signer::ThisComputer keys;
                Json out = task_propose_signer::propose(link, keys, cwd, title, goal, acceptance);
                if (out.contains("ok") && out["ok"] == true) cloud::forget_tasks(cwd);
                return out;
            },
            [](const std::string&) { return optin_signer::refusal("unknown", task_propose_signer::kStopped); });
    });

    registry.add("worker_turn_on_signed", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto vaults, call.arg<std::vector<std::string>>("vaults"));
        TRY(auto budget, call.opt_arg<Json>("dailyBudget"));
        TRY(auto prev, call.opt_arg<std::string>("prevOptinId"));
        if (!is_folder(cwd)) return optin_signer::refusal("no_folder", optin_signer::kNoFolder);
        return command::frame::failure_document(
            [=] {
                optin_signer::Local link(cwd);
                optin_signer::ThisComputer keys;
                return optin_signer::turn_on(link, keys, vaults, budget, prev);
            },
            [](const std::string& text) { return optin_signer::refusal("unknown", text); });
    });

    registry.add("plan_updates", [](command::Call& call) -> Result<Json> {
        TRY(auto root, call.arg<std::string>("projectRoot"));
        if (!root_given(root)) return plan_updates::unavailable(std::string("no_project"));
        return command::frame::failure_document([root] { return plan_updates::state(root); },
                                            [](const std::string& text) {
                                                Json out = Json::object();
                                                out["ok"] = false;
                                                out["available"] = false;
                                                out["error"] = text;
                                                return out;
                                            });
    });

    registry.add("plan_release", [](command::Call& call) -> Result<Json> {
        TRY(auto root, call.arg<std::string>("projectRoot"));
        TRY(auto plan_id, call.arg<std::string>("planId"));
        TRY(auto version, call.arg<std::uint64_t>("version"));
        TRY(auto directive, call.arg<std::string>("directive"));
        TRY(auto agent_id, call.arg<std::string>("agentId"));
        TRY(auto goal, call.arg<std::string>("goal"));
        TRY(auto brief, call.opt_arg<std::string>("brief"));
        if (!plan_updates::release_args_ok(root, plan_id, version, directive, agent_id))
            return plan_updates::release_refused("invalid_argument");
        Json out = command::frame::failure_document(
            [=] {
                if (!plan_updates::release_offered(capabilities())) return plan_updates::release_refused("unsupported");
                return plan_updates::release_checked(directive, version, agent_id, plan_id, goal, brief, root);
            },
            [](const std::string&) { return plan_updates::release_refused("failed"); });
        plan_updates::clear();
        return out;
    });

    registry.add("plan_publish", [](command::Call& call) -> Result<Json> {
        TRY(auto root, call.arg<std::string>("projectRoot"));
        TRY(auto plan_id, call.opt_arg<std::string>("planId"));
        TRY(auto supersedes, call.opt_arg<std::uint64_t>("supersedes"));
        TRY(auto body, call.arg<plan_updates::PlanBodyV1>("body"));
        TRY(auto key, call.arg<std::string>("idempotencyKey"));
        if (!root_given(root) || !is_folder(root)) return publish_refused("invalid_argument");
        auto request = plan_updates::publish_stdin(key, plan_id, supersedes, body);
        if (!request) return publish_refused("invalid_argument");
        Json out = command::frame::failure_document([request = *request, root] { return plan_updates::publish_run(request, root); },
                                                [](const std::string&) { return publish_refused("failed"); });
        plan_updates::clear();
        return out;
    });

    registry.add("plan_send_offered", [](command::Call&) -> Result<Json> {
        return command::frame::fallback_value([] { return Json(plan_updates::publish_offered(capabilities())); }, Json(false));
    });
}

}  // namespace corvex::team_sign
