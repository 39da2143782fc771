// Turn checkpoints and session clean-up: the commands of this part of the native side.
// Argument and answer types start loose (`Args`, `unknown`); the view that
// uses a command narrows its row here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

// A remembered point of a session's worktree (before each turn).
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

export interface RewindCommands {
  hygiene_retire_session: Cmd<Args, unknown>;
  hygiene_tick: Cmd<Args, unknown>;
  rewind_cancel: Cmd<{ op: string }, unknown>;
  rewind_preview: Cmd<{ id: string; n: number; op: string; host?: string }, RewindPreview>;
  rewind_restore: Cmd<{ id: string; n: number; op: string; host?: string }, RewindRestored>;
  rewind_undo: Cmd<{ id: string; k: number; op: string }, RewindRestored | Record<string, unknown>>;
  session_cleanup: Cmd<Args, unknown>;
  session_merged: Cmd<Args, unknown>;
  session_rework: Cmd<Args, unknown>;
  lifecycle_load: Cmd<Args, unknown>;
  lifecycle_save: Cmd<Args, unknown>;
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
