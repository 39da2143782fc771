// Session transcripts and session data: the commands of this part of the native side.
// Argument and answer types start loose (`Args`, `unknown`); the view that
// uses a command narrows its row here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

export interface SessionDataCommands {
  cv_handoff: Cmd<Args, unknown>;
  cv_session: Cmd<Args, unknown>;
  handover_git: Cmd<Args, unknown>;
  handover_save: Cmd<Args, unknown>;
  session_metrics: Cmd<Args, unknown>;
  session_tool_result: Cmd<
    { cwd: string; id: string; host?: string; toolUseId: string },
    { text: string; truncated: boolean; source: string }
  >;
  session_tool_results: Cmd<Args, unknown>;
  open_url: Cmd<Args, unknown>;
}

export const sessionData = commandNames<SessionDataCommands>({
  cv_handoff: 1,
  cv_session: 1,
  handover_git: 1,
  handover_save: 1,
  session_metrics: 1,
  session_tool_result: 1,
  session_tool_results: 1,
  open_url: 1,
});
