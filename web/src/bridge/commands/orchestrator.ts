// Orchestrator runtime: the commands of this part of the native side.
// Arguments are typed as the native handler reads them; a row left `Args`
// reads them elsewhere. Answers are typed where a view reads them.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

export interface OrchestratorCommands {
  lead_token_create: Cmd<NoArgs, unknown>;
  lead_token_revoke: Cmd<NoArgs, unknown>;
  lead_token_status: Cmd<NoArgs, unknown>;
  orchestrator_load: Cmd<Args, unknown>;
  orchestrator_save: Cmd<{ json: string }, unknown>;
  queen_model: Cmd<NoArgs, unknown>;
  queen_reply: Cmd<{ id: number; result?: unknown; error?: string }, null>;
  schedule_load: Cmd<Args, unknown>;
  schedule_save: Cmd<{ json: string }, unknown>;
}

export const orchestrator = commandNames<OrchestratorCommands>({
  lead_token_create: 1,
  lead_token_revoke: 1,
  lead_token_status: 1,
  orchestrator_load: 1,
  orchestrator_save: 1,
  queen_model: 1,
  queen_reply: 1,
  schedule_load: 1,
  schedule_save: 1,
});
