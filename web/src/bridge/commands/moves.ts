// Moving work between computer and hosts: the commands of this part of the native side.
// The `Cmd` rows and the name list are made from src/command/commands.decl;
// the types they name are written here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

export interface SyncTarget {
  alias: string;
  label: string;
  root: string;
  remote_root: string;
}

export interface Drift {
  alias: string;
  root: string;
  path: string;
  host_path: string | null;
  branch: string;
  kind: string;
  commits: number;
  text: string;
  blocked: string | null;
}

export interface SyncTick {
  drift: Drift[];
  fast_forwarded: string[];
  pushed: string[];
  mirrors: [string, string][];
}

export interface GroupArgs {
  alias: string;
  cwd: string;
  rcwd: string;
  queen: boolean;
  transcripts: { cwd: string; rcwd: string; claude_id: string }[];
}

// A transcript plan as the native side tags it.
export type TxPlan =
  | { plan: "none" }
  | { plan: "equal" }
  | { plan: "new"; bytes: number }
  | { plan: "append"; from: number; bytes: number }
  | { plan: "conflict"; there: number; here: number };

export interface Preflight {
  home: string;
  rcwd: string;
  top: string;
  repo: boolean;
  branch: string | null;
  behind: boolean;
  changed: string[];
  changed_total: number;
  stays: string[];
  secrets: string[];
  same: boolean;
  // Each session's transcript and what its move does with it.
  transcripts: ({ claude_id: string; rcwd: string } & TxPlan)[];
  blocked: string | null;
}

export interface Moved {
  home: string;
  rcwd: string;
  pushed: boolean;
  fast_forward: boolean;
  applied: boolean;
  transcript_bytes: number;
  fingerprint: string;
}

export interface BackArgs {
  alias: string;
  rcwd: string;
  cwd: string;
  claudeId?: string;
}

export interface BackPlan {
  rcwd: string;
  transcript: unknown;
  repo: boolean;
  same: boolean;
  behind: boolean;
  missing: boolean;
  blocked: string | null;
}

// Made by src/command/gen_commands.py from src/command/commands.decl: edit that file.
export interface MovesCommands {
  host_sync_bring: Cmd<{ alias: string; label: string; path: string; hostPath: string }, string>;
  host_sync_freshen: Cmd<{ alias: string; rcwd: string }, string>;
  host_sync_tick: Cmd<{ targets: SyncTarget[]; fetch: boolean }, SyncTick>;
  remote_back_mark: Cmd<{ host: string; id: string }, number>;
  remote_back_pending: Cmd<NoArgs, { host: string; id: string; at: number }[]>;
  remote_back_tx: Cmd<{ cwd: string; claudeId: string; cut?: number }, number | null>;
  remote_back_unmark: Cmd<{ id: string; at?: number; forget?: boolean }, null>;
  remote_end_moved: Cmd<{ host: string; id: string; at?: number }, null>;
  remote_move_back: Cmd<BackArgs, Moved>;
  remote_move_back_preflight: Cmd<BackArgs, BackPlan>;
  remote_move_group: Cmd<GroupArgs, Moved>;
  remote_move_preflight: Cmd<GroupArgs, Preflight>;
  remote_move_tops: Cmd<{ cwds: string[] }, (string | null)[]>;
}

export const moves = commandNames<MovesCommands>({
  host_sync_bring: 1,
  host_sync_freshen: 1,
  host_sync_tick: 1,
  remote_back_mark: 1,
  remote_back_pending: 1,
  remote_back_tx: 1,
  remote_back_unmark: 1,
  remote_end_moved: 1,
  remote_move_back: 1,
  remote_move_back_preflight: 1,
  remote_move_group: 1,
  remote_move_preflight: 1,
  remote_move_tops: 1,
});
// End of the rows made from src/command/commands.decl.
