// Turn checkpoints and session clean-up: the commands of this part of the native side.
// Argument and answer types start loose (`Args`, `unknown`); the view that
// uses a command narrows its row here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

// A session that stays open on a machine, for the janitor.
export interface HygieneUse {
  host: string | null;
  role: string | null;
  session: string;
}

export interface RewindCommands {
  hygiene_retire_session: Cmd<{ machine: string | null; session: string; keep: HygieneUse[]; closedAt: number | null }, { retired: string[]; failed: number; skipped: string | null; ms: number }>;
  hygiene_tick: Cmd<{ machines: { machine: string | null; keep: HygieneUse[] }[]; sessions: string[] }, Record<string, unknown>>;
  rewind_cancel: Cmd<Args, unknown>;
  rewind_preview: Cmd<Args, unknown>;
  rewind_restore: Cmd<Args, unknown>;
  rewind_undo: Cmd<Args, unknown>;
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
