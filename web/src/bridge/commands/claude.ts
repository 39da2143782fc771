// Claude Code headless driver: the commands of this part of the native side.
// The `Cmd` rows and the name list are made from src/command/commands.decl;
// the types they name are written here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

// Made by src/command/gen_commands.py from src/command/commands.decl: edit that file.
export interface ClaudeCommands {
  side_ask: Cmd<{ sideId: string; turn: number; cwd: string; resumeSid: string; fork: boolean; question: string }, { text: string; session_id: string | null; is_error: boolean }>;
  side_stop: Cmd<{ sideId: string; turn?: number }, boolean>;
}

export const claude = commandNames<ClaudeCommands>({
  side_ask: 1,
  side_stop: 1,
});
// End of the rows made from src/command/commands.decl.
