// Context gateway attachment, hooks and policy layers: the commands of this part of the native side.
// Arguments are typed as the native handler reads them; a row left `Args`
// reads them elsewhere. Answers are typed where a view reads them.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

export interface AttachCommands {
  corvex_local_install: Cmd<{ job: string }, never>;
  corvex_local_status: Cmd<NoArgs, unknown>;
  corvex_mode_offer: Cmd<{ cwd: string }, unknown>;
  corvex_today: Cmd<{ date: string }, unknown>;
  corvex_usage: Cmd<{ cwd: string; id: string; key: string; known: string[]; host?: string }, unknown>;
  policy_change: Cmd<{ cwd: string; level: string; expectedRevision: string; op: string; rule: unknown }, unknown>;
  policy_history: Cmd<{ cwd: string }, unknown>;
  policy_layers: Cmd<{ cwd: string }, unknown>;
  corvex_attach: Cmd<{ id: string }, unknown>;
}

export const attach = commandNames<AttachCommands>({
  corvex_local_install: 1,
  corvex_local_status: 1,
  corvex_mode_offer: 1,
  corvex_today: 1,
  corvex_usage: 1,
  policy_change: 1,
  policy_history: 1,
  policy_layers: 1,
  corvex_attach: 1,
});
