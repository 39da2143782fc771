// Turn checkpoints and session clean-up: the commands of this part of the native side.
// The `Cmd` rows and the name list are made from src/command/commands.decl;
// the types they name are written here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

// A session that stays open on a machine, for the janitor.
export interface HygieneUse {
  host: string | null;
  role: string | null;
  session: string;
}

// A remembered point of a session's worktree (before each turn).
// What one pass of the janitor did: workers retired (and those that failed
// to), tmux sessions ended, processes hung up, and the machines it skipped
// (each "name: why"); `ms` is how long the pass took.
export interface JanitorTick {
  retired: number;
  failed: number;
  ended: number;
  hung: number;
  orphans: number;
  skipped: string[];
  ms: number;
}

export interface RewindPoint {
  n: number;
  tree: string;
  commit: string;
  head: string | null;
  at: number;
}

export interface RewindFile {
  path: string;
  status: string; // "A" going back creates it, "D" removes it, "M" changes it, "T" changes its kind
}

export interface RewindPreview {
  files: RewindFile[];
  left: string[]; // paths going back leaves as they are
  head_moved: boolean;
  busy: string | null;
}

export interface RewindRestored {
  undo: number;
  files: RewindFile[];
  left: string[];
}

// What ending a session's worktree did.
export interface Cleanup {
  freed: { pid: number; ports: number[] }[];
  ports_note: string;
  removed: boolean;
  branch: string;
  branch_kept: boolean;
  kept: string; // why the worktree was kept
  main: string;
  tip: string;
  made: string;
}

export type MergedState = "open" | "merged" | "unmoved" | "unknown";

// Made by src/command/gen_commands.py from src/command/commands.decl: edit that file.
export interface RewindCommands {
  hygiene_retire_session: Cmd<{ machine: string | null; session: string; keep: HygieneUse[]; closedAt: number | null }, { retired: string[]; failed: number; skipped: string | null; ms: number }>;
  hygiene_tick: Cmd<{ machines: { machine: string | null; keep: HygieneUse[] }[]; sessions: string[] }, JanitorTick>;
  rewind_cancel: Cmd<{ op: string }, boolean>;
  rewind_preview: Cmd<{ id: string; n: number; op: string; host?: string }, RewindPreview>;
  rewind_restore: Cmd<{ id: string; n: number; op: string; host?: string }, RewindRestored>;
  rewind_undo: Cmd<{ id: string; k: number; op: string }, RewindRestored>;
  session_cleanup: Cmd<{ path: string; host?: string | null; id: string; worktree: boolean; keepBranch: boolean; ports: boolean; own: number[] }, Cleanup>;
  session_merged: Cmd<{ path: string; host?: string | null; id: string }, MergedState>;
  session_rework: Cmd<{ path: string; host?: string | null; id: string; main: string; branch: string; tip: string; made: string }, null>;
  lifecycle_load: Cmd<NoArgs, { json: string; damaged: string | null }>;
  lifecycle_save: Cmd<{ json: string }, null>;
}

export const rewind = commandNames<RewindCommands>({
  hygiene_retire_session: 1,
  hygiene_tick: 1,
  rewind_cancel: 1,
  rewind_preview: 1,
  rewind_restore: 1,
  rewind_undo: 1,
  session_cleanup: 1,
  session_merged: 1,
  session_rework: 1,
  lifecycle_load: 1,
  lifecycle_save: 1,
});
// End of the rows made from src/command/commands.decl.
