// Platform and process helpers: the commands of this part of the native side.
// Argument and answer types start loose (`Args`, `unknown`); the view that
// uses a command narrows its row here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

export interface PlatformCommands {
  kept_sessions: Cmd<Args, unknown>;
  platform_info: Cmd<NoArgs, unknown>;
  project_info: Cmd<Args, unknown>;
  run_targets: Cmd<Args, unknown>;
  keys_file_load: Cmd<Args, unknown>;
  keys_file_save: Cmd<Args, unknown>;
  open_view_link: Cmd<{ url: string }, unknown>;
}

export const platform = commandNames<PlatformCommands>({
  kept_sessions: 1,
  platform_info: 1,
  project_info: 1,
  run_targets: 1,
  keys_file_load: 1,
  keys_file_save: 1,
  open_view_link: 1,
});
