// Team stop and team decisions: the commands of this part of the native side.
// Argument and answer types start loose (`Args`, `unknown`); the view that
// uses a command narrows its row here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

export interface TeamStopCommands {
  decision_draft_save: Cmd<Args, unknown>;
  decisions_read: Cmd<Args, unknown>;
  team_stop_cloud: Cmd<Args, unknown>;
  team_stop_cloud_release: Cmd<Args, unknown>;
  team_stop_freeze: Cmd<Args, unknown>;
  team_stop_live: Cmd<NoArgs, unknown>;
  team_stop_thaw: Cmd<Args, unknown>;
  team_stop_local: Cmd<Args, unknown>;
}

export const teamStop = commandNames<TeamStopCommands>({
  decision_draft_save: 1,
  decisions_read: 1,
  team_stop_cloud: 1,
  team_stop_cloud_release: 1,
  team_stop_freeze: 1,
  team_stop_live: 1,
  team_stop_thaw: 1,
  team_stop_local: 1,
});
