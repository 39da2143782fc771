// Model access, API keys and secret requests: the commands of this part of the native side.
// Argument and answer types start loose (`Args`, `unknown`); the view that
// uses a command narrows its row here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

export interface AccessCommands {
  access_account: Cmd<Args, unknown>;
  access_agents: Cmd<NoArgs, unknown>;
  access_costs: Cmd<Args, unknown>;
  access_helpers: Cmd<Args, unknown>;
  access_map: Cmd<Args, unknown>;
  access_remove_key: Cmd<Args, unknown>;
  access_set_base: Cmd<Args, unknown>;
  access_set_key: Cmd<Args, unknown>;
  access_state: Cmd<NoArgs, unknown>;
  secret_sources: Cmd<Args, unknown>;
  access_open_sign_in: Cmd<Args, unknown>;
  corvex_proxy_retry: Cmd<Args, unknown>;
  secret_forget: Cmd<Args, unknown>;
  secret_session_ended: Cmd<{ session: string }, null>;
}

export const access = commandNames<AccessCommands>({
  access_account: 1,
  access_agents: 1,
  access_costs: 1,
  access_helpers: 1,
  access_map: 1,
  access_remove_key: 1,
  access_set_base: 1,
  access_set_key: 1,
  access_state: 1,
  secret_sources: 1,
  access_open_sign_in: 1,
  corvex_proxy_retry: 1,
  secret_forget: 1,
  secret_session_ended: 1,
});
