// Usage, token ledger and model gateway: the commands of this part of the native side.
// Argument and answer types start loose (`Args`, `unknown`); the view that
// uses a command narrows its row here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

export interface UsageCommands {
  cloud_usage: Cmd<Args, unknown>;
  exchange_audit: Cmd<NoArgs, unknown>;
  gateway_state: Cmd<Args, unknown>;
  logbook_append: Cmd<Args, unknown>;
  logbook_state_load: Cmd<Args, unknown>;
  logbook_state_save: Cmd<Args, unknown>;
}

export const usage = commandNames<UsageCommands>({
  cloud_usage: 1,
  exchange_audit: 1,
  gateway_state: 1,
  logbook_append: 1,
  logbook_state_load: 1,
  logbook_state_save: 1,
});
