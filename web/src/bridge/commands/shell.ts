// App shell and command dispatch: the commands of this part of the native side.
// The `Cmd` rows and the name list are made from src/command/commands.decl;
// the types they name are written here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

// Made by src/command/gen_commands.py from src/command/commands.decl: edit that file.
export interface ShellCommands {
  update_keep: Cmd<{ to: string }, boolean>;
  code_quit: Cmd<NoArgs, null>;
  code_unsaved: Cmd<{ n: number }, null>;
  dock_badge: Cmd<{ count: number }, null>;
  quick_look_close: Cmd<NoArgs, null>;
  restart_app: Cmd<NoArgs, null>;
  secret_answer: Cmd<{ id: number; answer: unknown }, null>;
  update_confirm: Cmd<NoArgs, { kind: "updated"; from: string; to: string } | { kind: "rolled_back"; from: string; to: string; why: string } | null>;
  update_skipped: Cmd<NoArgs, string | null>;
  window_ground: Cmd<{ light: boolean }, null>;
}

export const shell = commandNames<ShellCommands>({
  update_keep: 1,
  code_quit: 1,
  code_unsaved: 1,
  dock_badge: 1,
  quick_look_close: 1,
  restart_app: 1,
  secret_answer: 1,
  update_confirm: 1,
  update_skipped: 1,
  window_ground: 1,
});
// End of the rows made from src/command/commands.decl.
