#include "app/app_state.hpp"

#include <utility>

#include "agents/neighbours.hpp"
#include "orchestrator/caller.hpp"
#include "remote/host_runs.hpp"

namespace corvex::app {

namespace {

// What a terminal's end tells the Orchestrator runtime, looked up at the time
// of the end so that a runtime installed after the state is built is the one
// told.
pty::EndHooks terminal_end_hooks() {
    return pty::EndHooks{
        .revoke_root = [](const std::string& id, std::uint32_t pid) { caller::revoke_root(id, pid); },
        .revoke = [](const std::string& id) { caller::revoke(id); },
        .forget = [](const std::string& id) { agents::neighbours().orchestrator->forget_caller(id); },
        .registration_ended =
            [](const std::string& id) {
                agents::neighbours().orchestrator->registration(
                    id, agents::OrchestratorLink::SessionEvent::Ended, false);
            },
        .forget_run = [](const std::string& id) { remote::forget_run(id); },
    };
}

}  // namespace

AppState::AppState(AppStateOptions o)
    : hook_token(std::move(o.hook_token)),
      claude_hooks(o.data_dir / "claude-hooks.json"),
      queen_hooks(o.data_dir / "queen-hooks.json"),
      queen_mcp(o.data_dir / "queen-mcp.json"),
      queen_dir(o.data_dir / "queen"),
      workspace_file(o.data_dir / "workspace.json"),
      data_dir(std::move(o.data_dir)),
      agent_token(std::move(o.agent_token)),
      pty(terminal_end_hooks()),
      hook_port(o.hook_port) {}

std::shared_ptr<AppState> make_app_state(AppStateOptions options) {
    return std::make_shared<AppState>(std::move(options));
}

StartEnd::StartEnd(std::string session, std::shared_ptr<AppState> state)
    : m_session(std::move(session)), m_state(std::move(state)) {}

StartEnd::~StartEnd() { release(); }

StartEnd& StartEnd::operator=(StartEnd&& other) noexcept {
    if (this != &other) {
        release();
        m_session = std::move(other.m_session);
        m_state = std::move(other.m_state);
    }
    return *this;
}

void StartEnd::release() {
    // A moved-from guard holds no state and ends nothing.
    if (m_state) m_state->starts.end(m_session);
    m_state.reset();
}

}  // namespace corvex::app
