// Shared tasks: the commands of this part of the native side.
// Argument and answer types start loose (`Args`, `unknown`); the view that
// uses a command narrows its row here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

export interface TasksCommands {
  worker_turn_on_plan: Cmd<Args, unknown>;
}

export const tasks = commandNames<TasksCommands>({
  worker_turn_on_plan: 1,
});
