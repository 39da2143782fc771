/*
 * Registers the front-end commands for signed team actions and plans and connects them to the
 * signers and plan functions that do the work. A command reads its arguments, refuses unusable
 * ones with an ordinary answer object, and runs the rest inside a command::frame wrapper together
 * with a second function that supplies the answer for a failure. Two kinds of remembered data are
 * dropped on the way: the task cache after a successful proposal, and the plan data after a
 * release or publish has run.
 */
#include "team_sign/commands.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "bus/signer.hpp"
#include "cloud/task_cache.hpp"
#include "command/args.hpp"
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

// The error_code overload makes an unreadable path count as no folder instead of throwing.
bool is_folder(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::is_directory(path, ec);
}

// A project root the companion may be handed as an argument.
bool root_given(const std::string& root) {
    // A root starting with "--" could be read as an option on a command line. Trimming first means
    // that "  --json" is refused too.
    const std::string_view trimmed = utf8::trim(root);
    return !trimmed.empty() && !trimmed.starts_with("--");
}

std::optional<Json> capabilities() {
    // Asks without waiting, so with no channel at hand the callers see no capabilities and treat
    // the feature as not offered.
    auto channel = instance::channel_with(instance::Wait::No);
    if (!channel) return std::nullopt;
    return channel->caps;
}

// Carries a code without a sentence, so the caller has to supply the wording.
Json publish_refused(std::string_view code) {
    Json out = Json::object();
    out["ok"] = false;
    out["code"] = std::string(code);
    return out;
}

// Bus leaves the switch and shares the final return, which also takes a value outside the enum.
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

// The link and the key access live for this one call. It blocks as long as chat_signer::send does.
Json sign_for_bus(bus::Signed kind, const Json& fields) {
    chat_signer::Local link;
    chat_signer::ThisComputer keys;
    return chat_signer::send(link, keys, kind_of(kind), fields);
}

void register_commands(command::Registry& registry) {
    registry.add("task_propose_signed", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::TaskProposeSigned::read(call));
        // The closure copies the arguments, so the work does not refer to this function's locals.
        return command::frame::failure_document(
            [=] {
                task_propose_signer::Local link;
                task_propose_signer::ThisComputer keys;
                Json out = task_propose_signer::propose(link, keys, a.cwd, a.title, a.goal, a.acceptance);
                // Done on success alone: a new proposal makes the remembered task list of this
                // folder out of date, while a refused one changes nothing.
                if (out.contains("ok") && out["ok"] == true) cloud::forget_tasks(a.cwd);
                return out;
            },
            [](const std::string&) { return optin_signer::refusal("unknown", task_propose_signer::kStopped); });
    });

    registry.add("worker_turn_on_signed", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::WorkerTurnOnSigned::read(call));
        // Checked before the work starts, because the link below runs its commands in this folder.
        if (!is_folder(a.cwd)) return optin_signer::refusal("no_folder", optin_signer::kNoFolder);
        return command::frame::failure_document(
            [=] {
                optin_signer::Local link(a.cwd);
                optin_signer::ThisComputer keys;
                return optin_signer::turn_on(link, keys, a.vaults, a.daily_budget, a.prev_optin_id);
            },
            [](const std::string& text) { return optin_signer::refusal("unknown", text); });
    });

    registry.add("plan_updates", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::PlanUpdates::read(call));
        // A missing root is answered as plans being unavailable, with the reason no_project.
        if (!root_given(a.project_root)) return plan_updates::unavailable(std::string("no_project"));
        return command::frame::failure_document([root = a.project_root] { return plan_updates::state(root); },
                                                [](const std::string& text) {
                                                    Json out = Json::object();
                                                    out["ok"] = false;
                                                    out["available"] = false;
                                                    out["error"] = text;
                                                    return out;
                                                });
    });

    registry.add("plan_release", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::PlanRelease::read(call));
        if (!plan_updates::release_args_ok(a.project_root, a.plan_id, a.version, a.directive, a.agent_id))
            return plan_updates::release_refused("invalid_argument");
        Json out = command::frame::failure_document(
            [=] {
                // Support is asked for inside the wrapper, so a failure while asking also becomes
                // the "failed" refusal.
                if (!plan_updates::release_offered(capabilities())) return plan_updates::release_refused("unsupported");
                return plan_updates::release_checked(a.directive, a.version, a.agent_id, a.plan_id, a.goal, a.brief,
                                                     a.project_root);
            },
            [](const std::string&) { return plan_updates::release_refused("failed"); });
        // Clears whatever the outcome, since a release that reported failure may still have
        // changed something. The early refusal for bad arguments does not get here.
        plan_updates::clear();
        return out;
    });

    registry.add("plan_publish", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::PlanPublish<plan_updates::PlanBodyV1>::read(call));
        if (!root_given(a.project_root) || !is_folder(a.project_root)) return publish_refused("invalid_argument");
        // Builds the request before the work starts, so an unusable body or key is refused without
        // a publish being run.
        auto request = plan_updates::publish_stdin(a.idempotency_key, a.plan_id, a.supersedes, a.body);
        if (!request) return publish_refused("invalid_argument");
        Json out = command::frame::failure_document(
            [request = *request, root = a.project_root] { return plan_updates::publish_run(request, root); },
            [](const std::string&) { return publish_refused("failed"); });
        plan_updates::clear();
        return out;
    });

    registry.add("plan_send_offered", [](command::Call&) -> Result<Json> {
        // A failure while asking counts as not offered, so the front end gets a plain true or
        // false.
        return command::frame::fallback_value([] { return Json(plan_updates::publish_offered(capabilities())); }, Json(false));
    });
}

}  // namespace corvex::team_sign
