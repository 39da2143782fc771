#include "app/state_setup.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "agents/neighbours.hpp"
#include "orchestrator/caller.hpp"
#include "pty/pty.hpp"
#include "remote/host_runs.hpp"
#include "rights/starts.hpp"
#include "terminals/pty_hooks.hpp"

namespace corvex::app {

namespace {

// What a terminal's end tells the Orchestrator runtime, looked up at the time
// of the end so that a runtime installed after the state is built is the one
// told.
pty::EndHooks terminal_end_hooks() {
    return pty::EndHooks{
        .revoke_root = [](const std::string& id, std::uint32_t pid) { caller::revoke_root(id, pid); },
        .revoke = [](const std::string& id) { caller::revoke(id); },
        .forget = [](const std::string& id) { caller::forget(id); },
        .registration_ended =
            [](const std::string& id) {
                agents::neighbours().orchestrator->registration(
                    id, agents::OrchestratorLink::SessionEvent::Ended, false);
            },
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
