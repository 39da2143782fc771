// Cloud link: the commands of this part of the native side.
// Argument and answer types start loose (`Args`, `unknown`); the view that
// uses a command narrows its row here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

export interface CloudCommands {
  cloud_connect_start: Cmd<Args, unknown>;
  cloud_metrics_upload: Cmd<Args, unknown>;
  cloud_runner_add: Cmd<Args, unknown>;
  cloud_runner_remove: Cmd<Args, unknown>;
  cloud_runners_list: Cmd<NoArgs, unknown>;
  cloud_sign_out: Cmd<NoArgs, unknown>;
  cloud_sync_state: Cmd<Args, unknown>;
  cloud_unlink: Cmd<Args, unknown>;
  cloud_connect_cancel: Cmd<Args, unknown>;
  managed_config: Cmd<Args, unknown>;
}

export const cloud = commandNames<CloudCommands>({
  cloud_connect_start: 1,
  cloud_metrics_upload: 1,
  cloud_runner_add: 1,
  cloud_runner_remove: 1,
  cloud_runners_list: 1,
  cloud_sign_out: 1,
  cloud_sync_state: 1,
  cloud_unlink: 1,
  cloud_connect_cancel: 1,
  managed_config: 1,
});
