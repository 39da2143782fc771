// Agent runtime core: the commands of this part of the native side.
// The `Cmd` rows and the name list are made from src/command/commands.decl;
// the types they name are written here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

// One entry of the agent catalogue.
export interface AgentProfile {
  id: string;
  name: string;
  driver: "claude-pty" | "acp" | "terminal" | string;
  launch: { binary: string; args: string[]; resume_args: string[]; env: [string, string][]; model_args: string[]; adapter: string | null; tui_resume: string[] };
  // What the app attaches to a start: "claude-settings" hooks, "governor" or "enforce" agent hooks, or "" for none.
  attach: { mcp: boolean; hooks: string; proxy: boolean; agent_hooks: string; setup_key: string | null; guide: boolean };
  caps: { chat: boolean; approvals: boolean; resume: boolean; terminal: boolean; queen: boolean };
  sign_in: string[];
  key_env: string[];
  warning: string | null;
}

// The model catalogue's state: `document` holds the offered models when
// the companion offers them.
export interface ModelsCatalog {
  ok: boolean;
  offered: boolean;
  verified: boolean;
  subscription: boolean;
  gateway: boolean;
  // Which of the model gateway's ways in the catalogue offers.
  paths: { claude: boolean; openai: boolean };
  document: Record<string, unknown> | null;
}

export interface AgentStartArgs {
  id: string;
  agent: string;
  cwd: string;
  resumeId?: string;
  prompt?: string;
  person?: boolean;
  queen?: boolean;
  queenAsk?: boolean;
  role?: string;
  files?: string[];
}

// Made by src/command/gen_commands.py from src/command/commands.decl: edit that file.
export interface AgentsCommands {
  agent_cancel: Cmd<{ id: string }, null>;
  agent_prompt: Cmd<{ id: string; text: string; files?: string[] | null }, null>;
  agent_respond: Cmd<{ id: string; requestId: string; optionId: string }, null>;
  agent_set_mode: Cmd<{ id: string; mode: string }, null>;
  agent_start: Cmd<AgentStartArgs, { pid: number | null; agent_session_id: string | null }>;
  models_catalog: Cmd<{ force: boolean }, ModelsCatalog>;
  agent_help: Cmd<NoArgs, { version: string; text: string; path: string | null; command: string }>;
  agent_profiles: Cmd<NoArgs, AgentProfile[]>;
  agent_set_role: Cmd<{ id: string; agent: string; role: string }, null>;
  agent_stop: Cmd<{ id: string }, null>;
  agent_tui_line: Cmd<{ agent: string; id: string }, string | null>;
  auto_answer_load: Cmd<NoArgs, string>;
  auto_answer_save: Cmd<{ json: string }, null>;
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
// End of the rows made from src/command/commands.decl.
