// Team keys and signed team actions: the commands of this part of the native side.
// Arguments are typed as the native handler reads them; a row left `Args`
// reads them elsewhere. Answers are typed where a view reads them.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

export interface TeamSignCommands {
  plan_publish: Cmd<Args, unknown>;
  plan_release: Cmd<{ projectRoot: string; planId: string; version: number; directive: string; agentId: string; goal: string; brief?: string }, unknown>;
  plan_send_offered: Cmd<NoArgs, boolean>;
  plan_updates: Cmd<{ projectRoot: string }, unknown>;
  task_propose_signed: Cmd<{ cwd: string; title: string; goal?: string; acceptance: string }, { ok: boolean; code?: string; error?: string; signed?: boolean; reason?: string; doc?: unknown }>;
  worker_turn_on_signed: Cmd<{ cwd: string; vaults: string[]; dailyBudget?: unknown; prevOptinId?: string }, unknown>;
}

export const teamSign = commandNames<TeamSignCommands>({
  plan_publish: 1,
  plan_release: 1,
  plan_send_offered: 1,
  plan_updates: 1,
  task_propose_signed: 1,
  worker_turn_on_signed: 1,
});
