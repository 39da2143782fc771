/*
 * Wires the terminal manager to the code that must hear of a terminal's end. The end hooks are
 * handed over when the manager is constructed, together with the reader hooks, and the state then
 * receives the manager and the start list as shared handles.
 */
#include "app/state_setup.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "orchestrator/caller.hpp"
#include "pty/pty.hpp"
#include "queen_reg/queen_reg.hpp"
#include "remote/host_runs.hpp"
#include "rights/starts.hpp"
#include "terminals/pty_hooks.hpp"

namespace corvex::app {

namespace {

// What a terminal's end tells the callers' registry and the Orchestrator
// sessions' registrations, both below the terminals.
pty::EndHooks terminal_end_hooks() {
    // The lambdas capture nothing, so the hooks depend on no object's lifetime. Four pass the
    // terminal's id straight on; `registration_ended` instead reports the fixed phase Stopped for
    // it.
    return pty::EndHooks{
        .revoke_root = [](const std::string& id, std::uint32_t pid) { caller::revoke_root(id, pid); },
        .revoke = [](const std::string& id) { caller::revoke(id); },
        .forget = [](const std::string& id) { caller::forget(id); },
        .registration_ended = [](const std::string& id) { queen_reg::agent(id, queen_reg::AgentPhase::Stopped, false); },
        .forget_run = [](const std::string& id) { remote::forget_run(id); },
    };
}

}  // namespace

std::shared_ptr<AppState> make_app_state(AppStateOptions options) {
    return std::make_shared<AppState>(
        std::move(options), AppStateHandles{.starts = std::make_shared<rights::Starts>(),
                                            .pty = std::make_shared<pty::PtyManager>(terminal_end_hooks(),
                                                                                     terminals::reader_hooks())});
}

}  // namespace corvex::app
