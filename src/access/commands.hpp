// The model-access commands of the front end.
#pragma once

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::access {

// Registers access_state, access_agents, access_account, access_open_sign_in,
// access_set_key, access_remove_key, access_map, access_helpers,
// access_set_base, access_costs and corvex_proxy_retry.
void register_commands(command::Registry& registry);

// Installs model access as the agent runtime's and the model catalogue's
// neighbour (session variables, proxy, recorded decisions, hooks state and
// the Claude settings overrides).
void install();

}  // namespace corvex::access
