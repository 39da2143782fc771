// Claude Code headless driver: the commands of this part of the native side.
// Arguments are typed as the native handler reads them; a row left `Args`
// reads them elsewhere. Answers are typed as the handler builds them.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

export interface ClaudeCommands {
  side_ask: Cmd<
    { sideId: string; turn: number; cwd: string; resumeSid: string; fork: boolean; question: string },
    { text: string; session_id: string | null; is_error: boolean }
  >;
  side_stop: Cmd<{ sideId: string; turn?: number }, boolean>;
}

export const claude = commandNames<ClaudeCommands>({
  side_ask: 1,
  side_stop: 1,
});
