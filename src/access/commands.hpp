// The model-access commands of the front end.
#pragma once

#include <memory>

namespace corvex::agents {
class AccessLink;
}  // namespace corvex::agents

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::access {

// Registers access_state, access_agents, access_account, access_open_sign_in,
// access_set_key, access_remove_key, access_map, access_helpers,
// access_set_base, access_costs and corvex_proxy_retry.
void register_commands(command::Registry& registry);

// Model access as the agent runtime sees it (session variables, proxy,
// recorded decisions, hooks state): what session_start/ hands a driven
// start and a Claude Code start.
std::shared_ptr<agents::AccessLink> agents_link();

}  // namespace corvex::access
