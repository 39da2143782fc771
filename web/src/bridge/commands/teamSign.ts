// Team keys and signed team actions: the commands of this part of the native side.
// The `Cmd` rows and the name list are made from src/command/commands.decl;
// the types they name are written here.
import { commandNames, type Args, type Cmd, type NoArgs, type CompanionDoc } from "../types";

// A directive waiting to be released to an agent, as the companion lists it
// (its release id stays on the native side).
export interface PlanOffer {
  plan_id: string;
  version: number;
  agent_id: string;
  slot?: string | null; // none: every slot
  goal: string;
  brief?: string | null;
}

// One plan as the companion lists it. Open: the native side passes the
// companion's plans on as they came; these are the members the page reads.
export interface TeamPlan {
  id: string;
  title?: string;
  version?: number;
  goal?: string;
  agents?: Record<string, unknown>[];
  [member: string]: unknown;
}

export interface PlanUpdatesDoc extends CompanionDoc {
  kind: "cloud.plan.updates";
  project_root: string;
  plans: TeamPlan[];
  offers?: PlanOffer[];
}

// The team's plans for a project: the companion's document, or why not.
export type PlanUpdates =
  | { ok: true; available: true; doc: PlanUpdatesDoc }
  | { ok: true; available: false; code: string | null }
  | { ok: false; available: false; error: string }
  | { ok: false; available: false; code: "account_changed"; error?: undefined };

export interface PlanBody {
  title: string;
  goal: string;
  decisions?: string[];
  sessions: { slot: string; role: string; brief: string; folder?: string; task_id?: string; worker_id?: string }[];
}

export type PlanPublished = { ok: true; plan_id: string; version: number } | { ok: false; code: string; error?: string; current_version?: number };
export type PlanReleased = { ok: true; released: boolean } | { ok: false; code: string; error: string };

// Made by src/command/gen_commands.py from src/command/commands.decl: edit that file.
export interface TeamSignCommands {
  plan_publish: Cmd<{ projectRoot: string; planId?: string; supersedes?: number; body: PlanBody; idempotencyKey: string }, PlanPublished>;
  plan_release: Cmd<{ projectRoot: string; planId: string; version: number; directive: string; agentId: string; goal: string; brief?: string }, PlanReleased>;
  plan_send_offered: Cmd<NoArgs, boolean>;
  plan_updates: Cmd<{ projectRoot: string }, PlanUpdates>;
  task_propose_signed: Cmd<{ cwd: string; title: string; goal?: string; acceptance: string }, { ok: boolean; code?: string; error?: string; signed?: boolean; reason?: string; doc?: unknown }>;
  worker_turn_on_signed: Cmd<{ cwd: string; vaults: string[]; dailyBudget?: unknown; prevOptinId?: string }, { ok: true; doc: Record<string, unknown> } | { ok: false; code: string; error: string }>;
}

export const teamSign = commandNames<TeamSignCommands>({
  plan_publish: 1,
  plan_release: 1,
  plan_send_offered: 1,
  plan_updates: 1,
  task_propose_signed: 1,
  worker_turn_on_signed: 1,
});
// End of the rows made from src/command/commands.decl.
