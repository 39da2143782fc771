// Agent runtime core: the commands of this part of the native side.
// Argument and answer types start loose (`Args`, `unknown`); the view that
// uses a command narrows its row here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

export interface AgentsCommands {
  agent_cancel: Cmd<Args, unknown>;
  agent_prompt: Cmd<Args, unknown>;
  agent_respond: Cmd<Args, unknown>;
  agent_set_mode: Cmd<Args, unknown>;
  agent_start: Cmd<Args, unknown>;
  models_catalog: Cmd<Args, unknown>;
  agent_help: Cmd<Args, unknown>;
  agent_profiles: Cmd<Args, unknown>;
  agent_set_role: Cmd<Args, unknown>;
  agent_stop: Cmd<Args, unknown>;
  agent_tui_line: Cmd<Args, unknown>;
  auto_answer_load: Cmd<Args, unknown>;
  auto_answer_save: Cmd<Args, unknown>;
}

export const agents = commandNames<AgentsCommands>({
  agent_cancel: 1,
  agent_prompt: 1,
  agent_respond: 1,
  agent_set_mode: 1,
  agent_start: 1,
  models_catalog: 1,
  agent_help: 1,
  agent_profiles: 1,
  agent_set_role: 1,
  agent_stop: 1,
  agent_tui_line: 1,
  auto_answer_load: 1,
  auto_answer_save: 1,
});
