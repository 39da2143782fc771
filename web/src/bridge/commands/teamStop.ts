// Team stop and team decisions: the commands of this part of the native side.
// The `Cmd` rows and the name list are made from src/command/commands.decl;
// the types they name are written here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

// The stop record of this computer (and what a host holds).
export interface Freeze {
  v: number;
  since: string;
  source: string;
  reason: string;
  by: string;
}

// host alias -> "frozen", "none", "thawed" or the sentence why not.
export type HostAnswers = Record<string, string>;

export type CloudStopOutcome =
  | { cloud: "confirmed"; since: string | null; generation: number | null }
  | { cloud: "step-up"; url: string }
  | { cloud: "refused"; why: string; browser?: boolean }
  | { cloud: "unreachable"; why: string };

export interface LiveStop {
  stopped: boolean | null;
  since?: string | null;
  by?: string | null;
  reason?: string | null;
  generation?: number | null;
}

export interface DecisionsAnswer {
  repo: unknown;
  cloud: unknown;
  review: unknown;
  shared: boolean;
}

// Made by src/command/gen_commands.py from src/command/commands.decl: edit that file.
export interface TeamStopCommands {
  decision_draft_save: Cmd<{ cwd: string; id: string; text: string; host?: string }, { ok: true; path: string }>;
  decisions_read: Cmd<{ cwd: string; host?: string }, DecisionsAnswer>;
  team_stop_cloud: Cmd<{ reason: string; web?: string }, CloudStopOutcome>;
  team_stop_cloud_release: Cmd<{ slug: string; web?: string; note?: string }, CloudStopOutcome>;
  team_stop_freeze: Cmd<{ reason: string; hosts?: string[] }, { frozen: Freeze; hosts: HostAnswers }>;
  team_stop_live: Cmd<NoArgs, LiveStop>;
  team_stop_thaw: Cmd<{ hosts?: string[] }, { frozen: null; hosts: HostAnswers }>;
  team_stop_local: Cmd<NoArgs, { frozen: Freeze | null }>;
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
// End of the rows made from src/command/commands.decl.
