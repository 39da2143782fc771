// Orchestrator runtime: the commands of this part of the native side.
// The `Cmd` rows and the name list are made from src/command/commands.decl;
// the types they name are written here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

// The Lead token's state: never the token itself, except once when made.
export interface LeadTokenStatus {
  active: boolean;
  created: number | null; // seconds since the epoch
}

// Made by src/command/gen_commands.py from src/command/commands.decl: edit that file.
export interface OrchestratorCommands {
  lead_token_create: Cmd<NoArgs, LeadTokenStatus & { token: string }>;
  lead_token_revoke: Cmd<NoArgs, LeadTokenStatus>;
  lead_token_status: Cmd<NoArgs, LeadTokenStatus>;
  orchestrator_load: Cmd<NoArgs, string>;
  orchestrator_save: Cmd<{ json: string }, null>;
  queen_model: Cmd<NoArgs, { model: string; effort: string }>;
  queen_reply: Cmd<{ id: number; result?: unknown; error?: string }, null>;
  schedule_load: Cmd<NoArgs, string>;
  schedule_save: Cmd<{ json: string }, null>;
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
// End of the rows made from src/command/commands.decl.
