/*
 * Supplies the callbacks that join the hook receiver and the Claude stream to the Orchestrator;
 * wire() installs the agent links itself, while the other two functions return theirs for the
 * caller to hand on.
 */
#include "app/wiring.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "app/agent_links.hpp"
#include "app_state/served.hpp"
#include "claude/stream.hpp"
#include "orchestrator/caller.hpp"
#include "orchestrator/endpoint.hpp"
#include "orchestrator/queen.hpp"
#include "orchestrator/queen_agent.hpp"
#include "pty/pty.hpp"

namespace corvex::app {
namespace {

// The MCP endpoint identifies a session's caller by its live terminal.
std::optional<caller::Pid> live_terminal_pid(const std::string& session) {
    // Looked up on each call instead of captured, so links built before the state is handed over
    // work afterwards.
    const auto state = app_state::served();
    if (!state) return std::nullopt;
    return state->pty.live_local_pid(session);
}

}  // namespace

void wire() {
    install_agent_links();
}

claude_stream::AnswerSeen relay_notice() {
    return [](const claude_stream::Relayed& r) {
        return queen_agent::relayed(r.session, r.tool, r.input, r.option, r.suggestions);
    };
}

hooks::Links hook_links() {
    hooks::Links links = queen::routes(live_terminal_pid);
    links.asker = queen::frontend_asker();
    return links;
}

}  // namespace corvex::app
