// The agent runtime core's links to the folders above it: model access's facts
// behind the agent profiles, the gateway attachment with its start tickets, the
// team's rules, the role guard and the product-model refusal of a start.
#pragma once

namespace corvex::app {

// Installs them (`agents::set_catalog_facts`, `agents::set_neighbours`). Runs
// first in `main_entry`, before any sub-program or the window reads a profile
// or starts a session; idempotent. The other links (Orchestrator, protocol
// client, model catalogue, access environment) are installed by their owners.
void install_agent_links();

}  // namespace corvex::app
