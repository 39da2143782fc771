// Shared tasks: the commands of this part of the native side.
// Arguments are typed as the native handler reads them; a row left `Args`
// reads them elsewhere. Answers are typed as the handler builds them.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

export interface TasksCommands {
  worker_turn_on_plan: Cmd<{ cwd: string }, { ok: true; vaults: { id: string; name: string }[]; ids: string[]; daily_budget: unknown; prev_optin_id: string | null } | { ok: false; code: string; error: string }>;
}

export const tasks = commandNames<TasksCommands>({
  worker_turn_on_plan: 1,
});
