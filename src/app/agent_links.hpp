// The agent runtime core's links to the folders above it: model access's facts
// behind the agent profiles and the gateway attachment with its start tickets;
// and the team's rules every start asks (session_start/). The role guard and
// the product-model refusal are no links: the driven-start commands pass them.
#pragma once

namespace corvex::app {

// Installs them (`agents::set_catalog_facts`, `agents::set_neighbours`,
// `session_start::set_team_rules`). Runs
// first in `main_entry`, before any sub-program or the window reads a profile
// or starts a session; idempotent. The other links (Orchestrator, protocol
// client, model catalogue, access environment) are installed by their owners.
void install_agent_links();

}  // namespace corvex::app
