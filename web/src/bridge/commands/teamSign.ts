// Team keys and signed team actions: the commands of this part of the native side.
// Argument and answer types start loose (`Args`, `unknown`); the view that
// uses a command narrows its row here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

export interface TeamSignCommands {
  plan_publish: Cmd<Args, unknown>;
  plan_release: Cmd<Args, unknown>;
  plan_send_offered: Cmd<NoArgs, unknown>;
  plan_updates: Cmd<Args, unknown>;
  task_propose_signed: Cmd<{ cwd: string; title: string; goal?: string; acceptance: string }, { ok: boolean; code?: string; error?: string; signed?: boolean; reason?: string; doc?: unknown }>;
  worker_turn_on_signed: Cmd<Args, unknown>;
}

export const teamSign = commandNames<TeamSignCommands>({
  plan_publish: 1,
  plan_release: 1,
  plan_send_offered: 1,
  plan_updates: 1,
  task_propose_signed: 1,
  worker_turn_on_signed: 1,
});
