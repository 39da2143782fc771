// Orchestrator runtime: the commands of this part of the native side.
// Argument and answer types start loose (`Args`, `unknown`); the view that
// uses a command narrows its row here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

export interface OrchestratorCommands {
  lead_token_create: Cmd<NoArgs, unknown>;
  lead_token_revoke: Cmd<NoArgs, unknown>;
  lead_token_status: Cmd<NoArgs, unknown>;
  orchestrator_load: Cmd<Args, unknown>;
  orchestrator_save: Cmd<Args, unknown>;
  queen_model: Cmd<Args, unknown>;
  queen_reply: Cmd<{ id: number; result?: unknown; error?: string }, null>;
  schedule_load: Cmd<Args, unknown>;
  schedule_save: Cmd<Args, unknown>;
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
