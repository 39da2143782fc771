/*
 * Registers the cloud link's commands in one call: four are defined here, the others by the
 * register functions of the modules it calls. A handler here reads its arguments, turns a host
 * into a place where it has one, and hands the work as a closure to a frame helper, which is also
 * told what a failure looks like. The closures capture copies, so the work needs neither the call
 * nor its arguments to stay alive.
 */
#include "cloud_commands/commands.hpp"

#include "app_state/app_state.hpp"
#include "chat_key/binding.hpp"
#include "cloud/cloud.hpp"
#include "cloud/cloud_connect.hpp"
#include "cloud/cloud_metrics.hpp"
#include "cloud/cloud_runners.hpp"
#include "cloud/cloud_sign_out.hpp"
#include "cloud/managed.hpp"
#include "cloud/stop_sharing.hpp"
#include "cloud/sync_state.hpp"
#include "cloud_commands/run_commands.hpp"
#include "cloud_commands/task_commands.hpp"
#include "cloud_commands/ws_info.hpp"
#include "command/args.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "forges/poll.hpp"
#include "orchestrator/queen_vault.hpp"

namespace corvex::cloud_commands {

void register_commands(command::Registry& registry) {
    registry.add("cloud_status", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::CloudStatus::read(call));
        auto at = command::frame::place(a.host);
        // Two ways out before the work: unreadable arguments leave through `TRY` as an error, a
        // host that gives no place is answered with a document.
        if (!at) return command::frame::error_document(at.error().message);
        return command::frame::failure_document(
            [at = *at, cwd = a.cwd, force = a.force] { return cloud::status_at(at, cwd, force.value_or(false)); },
            command::frame::error_document);
    });

    registry.add("cloud_vault_proof", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::CloudVaultProof::read(call));
        auto at = command::frame::place(a.host);
        if (!at) return Json(false);
        // The fallback equals the answer for a bad host, so the caller cannot tell from false why
        // there is no proof.
        return command::frame::fallback_value(
            [at = *at, cwd = a.cwd] { return Json(cloud::prove_at(at, cwd, std::nullopt)); }, Json(false));
    });

    // The Orchestrator's folder is copied out of the state: the work holds no
    // reference to it.
    registry.add("queen_vault_state", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        TRY(auto a, command::args::QueenVaultState::read(call));
        // This closure returns a `Result`, so a failure of the read itself can come back as an
        // error instead of a document.
        return command::frame::value_or_error([folder = state->queen_dir, force = a.force]() -> Result<Json> {
            return queen_vault::state(folder, force.value_or(false));
        });
    });

    // The binders are fetched once, here at registration, and passed in.
    cloud_connect::register_commands(registry, chat_key::binders());
    managed::register_commands(registry);
    // The poll of a project's open requests; a failed work still answers
    // a document the front end can show.
    registry.add("pipelines_poll", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::PipelinesPoll::read(call));
        // Serves both the bad host and the failed work, so the two look alike. The text goes under
        // "reason", where `cloud_status` uses the frame's own error document. It captures nothing,
        // so it can outlive this handler.
        const auto poll_failure = [](const std::string& reason) {
            Json o = Json::object();
            o["ok"] = false;
            o["reason"] = reason;
            return o;
        };
        auto at = command::frame::place(a.host);
        if (!at) return poll_failure(at.error().message);
        return command::frame::failure_document(
            [at = *at, cwd = a.cwd, auto_on = a.auto_] { return pipelines::poll(at, cwd, auto_on); }, poll_failure);
    });

    cloud_sign_out::register_commands(registry);
    cloud_metrics::register_commands(registry);
    sync_state::register_commands(registry);
    stop_sharing::register_commands(registry);
    cloud_runners::register_commands(registry);
    register_run_commands(registry);
    register_task_commands(registry);
    ws_info::register_commands(registry);
}

}  // namespace corvex::cloud_commands
