// Landing client: the commands of this part of the native side.
// The `Cmd` rows and the name list are made from src/command/commands.decl;
// the types they name are written here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

export type LandState = "waiting" | "checking" | "landing" | "landed" | "refused" | "reverted";

export interface LandingEntry {
  number: number;
  title: string;
  state: LandState;
  reason: string | null;
  since: string | null;
  position: number | null;
  branch: string | null;
  held: string | null;
}

export interface LandingProject {
  name: string;
  forge: string;
  target_branch: string;
  trunk_state: string;
  queue: LandingEntry[];
  landed: { number: number; at: string | null; seconds: number | null }[];
  today: { landed: number; refused: number; reverted: number };
}

export interface LandingSnapshot {
  mode: string;
  generated_at: string;
  projects: LandingProject[];
  frozen: { since: string | null; source: "cloud" | "local"; reason: string | null; generation: number | null } | null;
}

// What the poller holds: the latest view, or why there is none.
export interface LandingAnswer {
  ok: boolean;
  present: boolean;
  // Absent when the poll ended without an answer.
  source?: "team" | "local" | null;
  status: LandingSnapshot | null;
  error?: string;
  stale?: boolean;
  // A fingerprint of the claims and hotspots behind the hints, which the
  // status leaves out: a change of the hints alone is a new answer.
  hints?: string;
}

export interface TaskLanding {
  project: string;
  forge: string;
  target_branch: string;
  number: number;
  state: LandState;
  reason: string | null;
  since: string | null;
  position: number | null;
}

export interface HotHint {
  project: string;
  file: string;
  units: string[];
  why: string;
  suggestion: string;
  with: { number: number; title: string | null; ref: string }[];
}

// A task's change as Landing holds it, with the land's own facts.
export type TaskLand =
  | { present: true; ok: true; found: false }
  | {
      present: true;
      ok: true;
      found: true;
      landing: TaskLanding;
      land: { head_sha: string; held: string | null; final: boolean; in_flight: boolean; web_url: string | null };
    };

// Why Landing could not say: not set up here (absent), or unreachable.
export type TaskLandFailure = { present: false } | { present: true; ok: false; found: false; error: string };

// Made by src/command/gen_commands.py from src/command/commands.decl: edit that file.
export interface LandingCommands {
  landing_answer: Cmd<{ id: string; choice: string }, null>;
  landing_open: Cmd<{ id: string; number: number; host?: string }, null>;
  landing_status: Cmd<NoArgs, LandingAnswer>;
  weave_land: Cmd<{ task: string; number: number; headSha: string; branch?: string; url?: string }, TaskLand>;
  weave_task_lands: Cmd<{ tasks: { id: string; number: number; branch?: string | null; url?: string | null }[] }, { present: true; ok: true; tasks: Record<string, TaskLand | TaskLandFailure> } | TaskLandFailure>;
  landing_hotspots: Cmd<{ works: { files: string[]; text?: string | null; number?: number | null; project?: string | null }[] }, { hints: HotHint[] }[]>;
  landing_source: Cmd<NoArgs, { source: "team" | "local" | null; url?: string | null; token_env?: string | null }>;
  landing_source_set: Cmd<{ url?: string; tokenEnv?: string }, { source: "team" | "local" | null; url?: string | null; token_env?: string | null }>;
  landing_task: Cmd<{ number: number; branch?: string; project?: string }, { found: false } | { found: true; landing: TaskLanding }>;
}

export const landing = commandNames<LandingCommands>({
  landing_answer: 1,
  landing_open: 1,
  landing_status: 1,
  weave_land: 1,
  weave_task_lands: 1,
  landing_hotspots: 1,
  landing_source: 1,
  landing_source_set: 1,
  landing_task: 1,
});
// End of the rows made from src/command/commands.decl.
