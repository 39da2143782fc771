// Cloud, task and knowledge command surface: the commands of this part of the native side.
// Argument and answer types start loose (`Args`, `unknown`); the view that
// uses a command narrows its row here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";
import type { Mr } from "./forges";

type Rec = { number: number; ref: string; title: string; sha: string; [m: string]: unknown };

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
      merged: Rec[];
      refused: Rec[];
      size_refused: Rec[];
      updated: Rec[];
      update_conflicts: Rec[];
      update_failed: Rec[];
    };

export interface CloudCommandsCommands {
  cloud_run_caps: Cmd<NoArgs, unknown>;
  cloud_run_events: Cmd<Args, unknown>;
  cloud_run_fetch: Cmd<Args, unknown>;
  cloud_run_list: Cmd<NoArgs, unknown>;
  cloud_run_start: Cmd<Args, unknown>;
  cloud_run_status: Cmd<Args, unknown>;
  cloud_run_stop: Cmd<Args, unknown>;
  cloud_status: Cmd<Args, unknown>;
  cloud_task_propose: Cmd<Args, unknown>;
  cloud_task_show: Cmd<Args, unknown>;
  cloud_tasks: Cmd<Args, unknown>;
  cloud_vault_proof: Cmd<Args, unknown>;
  computer_name: Cmd<NoArgs, unknown>;
  instance_version: Cmd<NoArgs, unknown>;
  local_task_propose: Cmd<Args, unknown>;
  local_tasks: Cmd<Args, unknown>;
  logbook_memory: Cmd<Args, unknown>;
  logbook_query: Cmd<Args, unknown>;
  pipelines_poll: Cmd<{ cwd: string; host?: string; auto: boolean }, PollAnswer>;
  queen_vault_state: Cmd<Args, unknown>;
  task_act: Cmd<Args, unknown>;
  task_bring: Cmd<Args, unknown>;
  task_caps: Cmd<Args, unknown>;
  task_priority: Cmd<Args, unknown>;
  worker_resume: Cmd<NoArgs, unknown>;
  worker_state: Cmd<Args, unknown>;
  ws_info: Cmd<Args, unknown>;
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
