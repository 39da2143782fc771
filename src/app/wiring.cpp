#include "app/wiring.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "acp/driver.hpp"
#include "acp/queen_rules.hpp"
#include "acp/seams.hpp"
#include "app/agent_links.hpp"
#include "app_state/served.hpp"
#include "claude/stream.hpp"
#include "orchestrator/caller.hpp"
#include "orchestrator/endpoint.hpp"
#include "orchestrator/queen.hpp"
#include "orchestrator/queen_agent.hpp"
#include "pty/pty.hpp"
#include "review/commands.hpp"
#include "rewind/commands.hpp"
#include "session_data/handover.hpp"

namespace corvex::app {
namespace {

// The MCP endpoint identifies a session's caller by its live terminal.
std::optional<caller::Pid> live_terminal_pid(const std::string& session) {
    const auto state = app_state::served();
    if (!state) return std::nullopt;
    return state->pty.live_local_pid(session);
}

}  // namespace

void wire() {
    install_agent_links();

    // The turn review, its checkpoints and the hand-over.
    handover::set_snapshots(review::handover_reads());
    review::set_start_hook(rewind::turn_start_hook());

    // The Orchestrator runtime, above the parts that ask it.
    queen_agent::set_governed([](const std::string& session) { return queen_agent::reg(session).has_value(); });
    queen_agent::set_write_judge(queen_agent::judge_write);
    acp::set_seams({
        .auto_allow = queen_agent::auto_allow,
        .root_env = acp::project_root_env,
        .revoke_root = [](const std::string& session, std::uint32_t pid) { caller::revoke_root(session, pid); },
    });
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
