// Context gateway attachment, hooks and policy layers: the commands of this part of the native side.
// Argument and answer types start loose (`Args`, `unknown`); the view that
// uses a command narrows its row here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

export interface AttachCommands {
  corvex_local_install: Cmd<Args, unknown>;
  corvex_local_status: Cmd<NoArgs, unknown>;
  corvex_mode_offer: Cmd<Args, unknown>;
  corvex_today: Cmd<Args, unknown>;
  corvex_usage: Cmd<Args, unknown>;
  policy_change: Cmd<Args, unknown>;
  policy_history: Cmd<Args, unknown>;
  policy_layers: Cmd<Args, unknown>;
  corvex_attach: Cmd<Args, unknown>;
}

export const attach = commandNames<AttachCommands>({
  corvex_local_install: 1,
  corvex_local_status: 1,
  corvex_mode_offer: 1,
  corvex_today: 1,
  corvex_usage: 1,
  policy_change: 1,
  policy_history: 1,
  policy_layers: 1,
  corvex_attach: 1,
});
