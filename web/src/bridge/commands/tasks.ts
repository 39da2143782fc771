// Shared tasks: the commands of this part of the native side.
// The `Cmd` rows and the name list are made from src/command/commands.decl;
// the types they name are written here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

// Made by src/command/gen_commands.py from src/command/commands.decl: edit that file.
export interface TasksCommands {
  worker_turn_on_plan: Cmd<{ cwd: string }, { ok: true; vaults: { id: string; name: string }[]; ids: string[]; daily_budget: unknown; prev_optin_id: string | null } | { ok: false; code: string; error: string }>;
}

export const tasks = commandNames<TasksCommands>({
  worker_turn_on_plan: 1,
});
// End of the rows made from src/command/commands.decl.
