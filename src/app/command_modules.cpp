// The one list of modules that implement front-end commands. Add a module's
// register_commands here when it lands.
#include "app/command_modules.hpp"
#include "command/registry.hpp"
#include "place_commands/commands.hpp"

#include "access/commands.hpp"
#include "access/proxy.hpp"
#include "acp/commands.hpp"
#include "agents/commands.hpp"
#include "answer_page/commands.hpp"
#include "app/open_link.hpp"
#include "app/shell_commands.hpp"
#include "app/single_instance.hpp"
#include "app/update_guard.hpp"
#include "attach/agents_link.hpp"
#include "attach/claude_config.hpp"
#include "attach/gateway_usage.hpp"
#include "attach/policy_layers.hpp"
#include "attach/sweep.hpp"
#include "bus/bus_coord.hpp"
#include "bus/commands.hpp"
#include "bus/directs.hpp"
#include "bus/members.hpp"
#include "bus/needs_you.hpp"
#include "bus/presence.hpp"
#include "bus/team_chat.hpp"
#include "chat_key/binding.hpp"
#include "claude/commands.hpp"
#include "cloud_commands/commands.hpp"
#include "cloud_commands/logbook_commands.hpp"
#include "code/commands.hpp"
#include "companion/commands.hpp"
#include "decisions/commands.hpp"
#include "docs/commands.hpp"
#include "endpoint/agent_help.hpp"
#include "endpoint/auto_answer.hpp"
#include "exchange_audit/exchange_audit.hpp"
#include "forges/pr_review.hpp"
#include "gateway/commands.hpp"
#include "gateway/health.hpp"
#include "gateway/local_setup.hpp"
#include "gateway/support.hpp"
#include "gateway_state/commands.hpp"
#include "git/change_trace.hpp"
#include "git/commands.hpp"
#include "graph/commands.hpp"
#include "host_moves/commands.hpp"
#include "host_moves/host_sync.hpp"
#include "hygiene/commands.hpp"
#include "knowledge/commands.hpp"
#include "landing/commands.hpp"
#include "logbook/logbook.hpp"
#include "lsp/commands.hpp"
#include "media/commands.hpp"
#include "memory/commands.hpp"
#include "orchestrator/launch.hpp"
#include "orchestrator/lead.hpp"
#include "orchestrator/orchestrator_store.hpp"
#include "orchestrator/queen.hpp"
#include "orchestrator/schedule.hpp"
#include "plugins/commands.hpp"
#include "remote/commands.hpp"
#include "remote/session_commands.hpp"
#include "remote_setup/commands.hpp"
#include "review/commands.hpp"
#include "rewind/commands.hpp"
#include "rights/commands.hpp"
#include "roles/commands.hpp"
#include "search/commands.hpp"
#include "secret_request/commands.hpp"
#include "session_data/commands.hpp"
#include "session_lifecycle/commands.hpp"
#include "session_start/driven_commands.hpp"
#include "session_start/spawn_session.hpp"
#include "surface/commands.hpp"
#include "tasks/commands.hpp"
#include "team_sign/commands.hpp"
#include "team_stop/commands.hpp"
#include "terminals/side_commands.hpp"
#include "terminals/term_reattach.hpp"
#include "terminals/terminals.hpp"
#include "token_account/commands.hpp"
#include "usage_state/usage_state.hpp"
#include "workspace/chat_files.hpp"
#include "workspace/conversations.hpp"
#include "workspace/keys_file.hpp"
#include "workspace/local_files.hpp"
#include "workspace/project_share.hpp"
#include "workspace/workspace_file.hpp"

namespace corvex::app {

// Gives the gateway's health check two questions to ask instead of two answers. Each lambda looks
// up its fact when it is called, so a proxy that starts after registration is still seen as
// running. Neither captures anything, so they can be kept for as long as the receiver likes.
health::Facts health_facts() {
    return {
        .proxy =
            [] {
                // The state is fetched once and both fields are filled from it, so the running
                // flag and the port come from the same answer.
                const access::ProxyState state = access::proxy_port();
                return health::Proxy{.running = state.running, .port = state.port};
            },
        .claude_names_companion = [] { return attach::user_has_cor_vex(attach::claude_json_path()); },
    };
}

// Passes one registry through the modules in turn; no return value is looked at here. Most modules
// need only the registry. The agents, bus, team chat, gateway, session data and review calls also
// receive parts that belong to other modules, which makes this function the place where those
// modules are joined. A change to one of these parts therefore has to fit both the module that
// supplies it and the one that receives it.
void register_all_commands(command::Registry& registry) {
    place_commands::register_commands(registry);
    shell_commands::register_commands(registry);
    // A namespace does not have to match its header's folder: `keys_file`, `conversations` and
    // `chat_files` have their headers under workspace/, and `lead` and `schedule` under
    // orchestrator/. Search by header name when looking for the code behind a call.
    keys_file::register_commands(registry);
    terminals::register_commands(registry);
    // Session start registers in two steps, this one for spawning and the next for driven
    // sessions. The terminals, remote, queen and cloud modules are split in the same way, some
    // with their calls far apart, so taking a module out means finding both.
    session_start::register_spawn_command(registry);
    session_start::register_driven_commands(registry);
    terminals::register_side_commands(registry);
    claude_stream::register_commands(registry);
    // The attachment link is created here and handed over without keeping a reference, so it lives
    // as long as whoever received it holds on to it. The second link comes from `queen`, which
    // also registers commands of its own further down; removing those calls would not remove this
    // link.
    agents::register_commands(registry, std::make_shared<attach::AgentsLink>(), queen::agents_link());
    acp::register_commands(registry);
    agent_help::register_commands(registry);
    auto_answer::register_commands(registry);
    workspace::workspace_file::register_commands(registry);
    workspace::project_share::register_commands(registry);
    conversations::register_commands(registry);
    workspace::local_files::register_commands(registry);
    register_instance_commands(registry);
    companion::register_commands(registry);
    cloud_commands::register_commands(registry);
    landing::register_commands(registry);
    gateway_state::register_commands(registry);
    usage_state::register_commands(registry);
    exchange_audit::register_commands(registry);
    team_sign::register_commands(registry);
    tasks::register_commands(registry);
    // The bus and the team chat receive the same signing function, so a change to `sign_for_bus`
    // reaches both. It is passed and not called, so nothing is signed during registration.
    bus::register_commands(registry, team_sign::sign_for_bus);
    team_chat::register_commands(registry, team_sign::sign_for_bus);
    bus_coord::register_commands(registry);
    members::register_commands(registry);
    presence::register_commands(registry);
    needs_you::register_commands(registry);
    directs::register_commands(registry);
    // `health_facts` runs once, here, but only to build the two lambdas; the proxy and the
    // companion entry are not looked up at this point.
    gateway::register_commands(registry, health_facts());
    // The hand-over reads its snapshots from the turn review, which sits above it.
    session_data::register_commands(registry, review::handover_reads());
    remote::register_commands(registry);
    remote::register_session_commands(registry);
    chat_files::register_commands(registry);
    remote_setup::register_commands(registry);
    host_moves::register_commands(registry);
    host_sync::register_commands(registry);
    term_reattach::register_commands(registry);
    attach::register_commands(registry);
    update_guard::register_commands(registry);
    open_link::register_commands(registry);
    roles::register_commands(registry);
    rights::register_commands(registry);
    git::register_commands(registry);
    change_trace::register_commands(registry);
    support::register_commands(registry);
    session_lifecycle::register_commands(registry);
    hygiene::register_commands(registry);
    policy_layers::register_commands(registry);
    gateway_usage::register_commands(registry);
    local_setup::register_commands(registry);
    // Each turn's start mark hands its tree to the checkpoints, which sit above the review.
    review::register_commands(registry, rewind::turn_start_hook());
    // Registers the checkpoints' own commands. The turn-start hook given to the review above is a
    // separate connection, so removing this line alone would leave that hook in place.
    rewind::register_commands(registry);
    plugins::register_commands(registry);
    access::register_commands(registry);
    secret_request::register_commands(registry);
    team_stop::register_commands(registry);
    decisions::register_commands(registry);
    pr_review::register_commands(registry);
    lead::register_commands(registry);
    queen::register_commands(registry);
    // The launch commands are registered apart from the other `queen` commands, so both calls are
    // needed for the full set.
    queen::register_launch_commands(registry);
    orchestrator_store::register_commands(registry);
    schedule::register_commands(registry);
    code::register_commands(registry);
    media::register_commands(registry);
    answer_page::register_commands(registry);
    search::register_commands(registry);
    lsp::register_commands(registry);
    surface::register_commands(registry);
    logbook::register_commands(registry);
    // The cloud side of the logbook is registered by `cloud_commands`, separately from both the
    // logbook's own commands just above and the other cloud commands near the top.
    cloud_commands::register_logbook_commands(registry);
    token_account::register_commands(registry);
    knowledge::register_commands(registry);
    docs::register_commands(registry);
    graph::register_commands(registry);
    memory::register_commands(registry);
}

}  // namespace corvex::app
