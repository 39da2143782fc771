// Cloud, task and knowledge command surface: the commands of this part of the native side.
// The `Cmd` rows and the name list are made from src/command/commands.decl;
// the types they name are written here.
import { commandNames, type Args, type Cmd, type NoArgs, type CompanionDoc } from "../types";
import type { Mr } from "./forges";

// What one poll did with an open request, by outcome.
type Rec = { number: number; ref: string; title: string; sha: string };
type UpdateRec = Rec & { branch: string; target: string };

export type PollAnswer =
  | { ok: false; reason: string }
  | {
      ok: true;
      forge: string;
      sign: string;
      repo: string;
      listed: number;
      complete: boolean;
      mrs: Mr[];
      merged: (Rec & { pipeline: string | null; size_override?: number })[];
      refused: (Rec & { reason: string })[];
      size_refused: (Rec & { branch: string; reason: string; split: string | null })[];
      updated: (UpdateRec & { head: string; resolved: string[] })[];
      update_conflicts: (UpdateRec & { files: string[] })[];
      update_failed: (UpdateRec & { reason: string })[];
    };

// The task record the cloud link makes of a companion task document, and
// the answers of lists and actions.
// A cloud run command's answer: the companion's document of the asked kind
// (with "ok" set), or its refusal; a cost to confirm carries its figures.
// Which task verbs each side offers and how priorities travel.
// The Orchestrator folder's cloud link: the status card's fields, each null
// when the card lacks it, and the folder's own vault link.
export interface QueenVaultState {
  ok: boolean | null;
  error: string | null;
  connected: boolean | null;
  workspace: string | null;
  plan: unknown;
  last_contact: string | null;
  project: StatusCard["project"];
  capture: unknown;
  linked: string | null; // the vault as "namespace/name"
  identity: boolean;
  folder: string;
}

export interface TaskCaps {
  ok: true;
  cloud: string[];
  local: string[] | null; // null: this computer's companion has no task list
  via: "cli";
  priority: { cloud: string | null; local: string | null };
  priority_why: string;
  priorities: ("high" | "normal")[];
}

// Where this app keeps its things, and who is signed in to the computer.
export interface WorkspaceInfo {
  hook_port: number;
  settings_path: string;
  home: string;
  data_dir: string;
  queen_dir: string;
  shell_dir: string;
  login: string;
  full_name: string | null;
}

export type CloudRunAnswer =
  | (CompanionDoc & { ok: true })
  | {
      ok: false;
      code?: string; // absent when the work itself failed; "unsupported", "not_installed", "failed", "invalid_argument", "confirmation_required", ...
      error: string;
      details?: { billing: "free" | "billed" | null; usd_per_hour: number | null; free_hours_left: number | null; balance_usd: number | null };
    };

// A task's record: whole from the companion's document, or the few members
// its text gives (a list row: number to title; a shown task: number, title,
// goal, acceptance, created_by and state, null when the text lacks it).
export interface TaskRecord {
  number: number;
  state: string | null;
  running?: boolean;
  origin?: string;
  role?: string | null;
  mine?: boolean;
  title: string;
  goal?: string | null;
  acceptance?: string | null;
  priority?: string | number | null;
  labels?: string[] | null;
  claimed_by?: string | null;
  holder_agent?: string | null;
  created_by?: string | null;
  created_by_own?: boolean | null;
  updated?: string | null;
  created?: string | null;
  claim_until?: string | null;
  updates?: { at: string | null; by: string | null; summary: string | null }[] | null;
  claims?: { agent: string | null; instance: string | null; session: string | null; at: string | null; released_at: string | null; released_reason: string | null }[] | null;
  result?: { summary: string | null; outcome: string | null; at: string | null; evidence: number; refs: { kind: string; ref: string }[]; agent: string | null; instance: string | null; session: string | null } | null;
  process?: boolean;
  verification?: { verdict: string; by: string | null; at: string | null; reason: string | null } | null;
}

export interface TaskListAnswer {
  ok: boolean;
  available?: false; // with `code` "account_changed": the account changed during the read
  linked?: boolean | null;
  vault?: string | null;
  tasks: TaskRecord[];
  // This computer's tasks not yet in the vault, by their local number.
  local_not_shared?: { local_number: number; state: string | null }[] | null;
  more?: number | boolean | null;
  stale?: Record<string, unknown> | null; // the companion's note of an old read, as it came
  contract?: string | null;
  error?: string;
  code?: string;
  // `local_tasks` with `linked`: whether this computer's tasks were read beside the linked vault's.
  in_linked?: boolean;
}

// What `task_act` and `task_priority` answer: the companion's
// acknowledgement, or its refusal (with what to do about it when the
// refusal is a known one), or a rate limit with the retry queued.
export interface ActAnswer {
  ok: boolean;
  code?: string | null;
  error?: string | null;
  fix?: string;
  said?: string;
  queued?: boolean;
  retry_in_s?: number;
  given_up?: boolean;
  contract?: string;
  task?: TaskRecord | null;
  state?: string | null;
  change?: unknown; // the companion's change record, passed on as it came
  confirmed?: boolean;
  priority?: string;
  earlier?: RetryOutcome | null;
  cancelled?: { verb: string; accept: boolean | null } | null;
}

// One refusal the companion may give a claim, with what it means and what to do.
export interface WorkerRefusal {
  when: string; // the words of the companion's refusal
  code: string;
  title: string;
  fix: string;
}

// How task pickup stands on this computer: the companion's worker mode, the
// vaults it covers and today's tasks, with what to do when it is not on; or
// why that could not be read.
export type WorkerState =
  | {
      ok: true;
      state: "active" | "off" | "stopped" | "paused" | "unknown";
      on: boolean;
      vaults: number | null;
      refusals: WorkerRefusal[];
      tasks_used?: number;
      tasks_cap?: number;
      auto?: boolean;
      code?: string;
      title?: string;
      fix?: string;
      can_turn_on?: boolean;
    }
  | { ok: false; code: string; error: string; refusals?: WorkerRefusal[] };

// What bringing this computer's tasks into a vault did: the tasks brought
// and those skipped (with the companion's reason), or why it did not run.
export type BringAnswer =
  | { ok: boolean; brought: number[]; skipped: { number: number; why: unknown }[]; message: string | null; error: string | null }
  | { ok: false; code?: string; error: string };

// The payload of "cloud-task-retry".
export interface RetryOutcome {
  host: string | null;
  cwd: string;
  number: number;
  verb: string;
  accept: boolean | null;
  ok: boolean;
  given_up: boolean;
  code: unknown;
  error: unknown;
  state: unknown;
}

// The cloud status card of a folder (or of this computer).
export interface StatusCard {
  ok: boolean;
  error?: string;
  code?: string;
  available?: boolean;
  connected?: boolean;
  workspace?: string | null;
  org?: string | null;
  person?: string | null;
  person_email?: string | null;
  instance?: string | null;
  account?: string | null;
  rights?: string[];
  last_contact?: string | null;
  web_url?: string | null;
  cloud_url?: string | null;
  instance_id?: string | null;
  metrics_sharing?: string | null;
  metrics_team?: boolean | null;
  metrics_rule_off?: string | null; // the level whose rule turned sharing off
  cloud?: string | null; // the cloud's origin
  team_stop?: { since: string | null; by: string | null; reason: string | null; generation: number | null } | null;
  team_stop_released?: number | null; // the released stop's generation
  may_stop?: boolean | null;
  may_release?: boolean | null;
  team_stop_unknown?: boolean | null;
  team_stop_waiting?: boolean | null;
  team_stop_offered?: boolean | null;
  role?: string | null;
  org_slug?: string | null;
  company_admin?: boolean;
  project?: { name: string; shared: boolean; vault: string | null; waiting?: boolean; note?: string; foreign?: string; cloud?: string } | null;
  contract?: string | null;
  // Read from the status text, or the companion's own object when its
  // service answered: read defensively.
  capture?: { considered?: unknown; captured?: unknown; rejected?: unknown } | null;
  checked_at?: number;
  via?: "socket";
  host?: string;
}

// One logbook event.
// A logbook line as the native side keeps it: only these members are stored.
export interface LogEvent {
  t: number;
  kind: string;
  session?: string;
  key?: string;
  project?: string;
  folder?: string;
  to?: string;
  state?: string;
  tool?: string;
  by?: string;
  round?: string;
  conv?: string;
  summary?: string;
  count?: number;
  pid?: number;
  members?: { session: string; outcome: string }[];
}

// Made by src/command/gen_commands.py from src/command/commands.decl: edit that file.
export interface CloudCommandsCommands {
  cloud_run_caps: Cmd<NoArgs, { ok: true; run: boolean } | { ok: false; error: string }>;
  cloud_run_events: Cmd<{ id: string; since?: number }, CloudRunAnswer>;
  cloud_run_fetch: Cmd<{ id: string }, CloudRunAnswer>;
  cloud_run_list: Cmd<NoArgs, CloudRunAnswer>;
  cloud_run_start: Cmd<{ cwd: string; task: string; agent: string; access: string; computer?: string; yes: boolean }, CloudRunAnswer>;
  cloud_run_status: Cmd<{ id: string }, CloudRunAnswer>;
  cloud_run_stop: Cmd<{ id: string }, CloudRunAnswer>;
  cloud_status: Cmd<{ cwd?: string; force?: boolean; host?: string }, StatusCard>;
  cloud_task_propose: Cmd<{ cwd: string; title: string; goal?: string; acceptance: string; host?: string }, string>;
  cloud_task_show: Cmd<{ cwd: string; number: number; host?: string }, { ok: true; contract?: string; task: TaskRecord | null; stale?: unknown } | { ok: false; code?: string; error: string }>;
  cloud_tasks: Cmd<{ cwd: string; force?: boolean; host?: string }, TaskListAnswer>;
  cloud_vault_proof: Cmd<{ cwd: string; host?: string }, boolean>;
  computer_name: Cmd<NoArgs, { name: string | null; hosts: string[] }>;
  instance_version: Cmd<NoArgs, string>;
  local_task_propose: Cmd<{ cwd: string; title: string; goal?: string; acceptance: string; host?: string }, string>;
  local_tasks: Cmd<{ cwd: string; host?: string; linked?: boolean }, TaskListAnswer>;
  logbook_memory: Cmd<{ force?: boolean }, { ok: unknown; reason: unknown; episodes: Record<string, unknown>[]; procedures: Record<string, unknown>[]; gotchas: Record<string, unknown>[] }>;
  logbook_query: Cmd<{ since?: number; until?: number; project?: string; session?: string; query?: string; limit?: number; kind?: string; conv?: string; notConv?: string }, { events: LogEvent[]; total: number; shown: number }>;
  pipelines_poll: Cmd<{ cwd: string; host?: string; auto: boolean }, PollAnswer>;
  queen_vault_state: Cmd<{ force?: boolean }, QueenVaultState>;
  task_act: Cmd<{ cwd: string; host?: string; verb: string; number: number; accept?: boolean; reason?: string }, ActAnswer>;
  task_bring: Cmd<{ cwd: string; host?: string; vault: string }, BringAnswer>;
  task_caps: Cmd<{ force?: boolean }, TaskCaps | { ok: false; error: string }>;
  task_priority: Cmd<{ cwd: string; host?: string; local: boolean; number: number; priority: string; labels?: string[] }, ActAnswer>;
  worker_resume: Cmd<NoArgs, WorkerState>;
  worker_state: Cmd<{ cwd?: string }, WorkerState>;
  ws_info: Cmd<NoArgs, WorkspaceInfo>;
}

export const cloudCommands = commandNames<CloudCommandsCommands>({
  cloud_run_caps: 1,
  cloud_run_events: 1,
  cloud_run_fetch: 1,
  cloud_run_list: 1,
  cloud_run_start: 1,
  cloud_run_status: 1,
  cloud_run_stop: 1,
  cloud_status: 1,
  cloud_task_propose: 1,
  cloud_task_show: 1,
  cloud_tasks: 1,
  cloud_vault_proof: 1,
  computer_name: 1,
  instance_version: 1,
  local_task_propose: 1,
  local_tasks: 1,
  logbook_memory: 1,
  logbook_query: 1,
  pipelines_poll: 1,
  queen_vault_state: 1,
  task_act: 1,
  task_bring: 1,
  task_caps: 1,
  task_priority: 1,
  worker_resume: 1,
  worker_state: 1,
  ws_info: 1,
});
// End of the rows made from src/command/commands.decl.
