// MCP servers and skills: the commands of this part of the native side.
// The `Cmd` rows and the name list are made from src/command/commands.decl;
// the types they name are written here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

export interface Masked {
  name: string;
  value: string;
  reference: boolean;
}

export interface McpServer {
  agent: string;
  scope: string;
  name: string;
  file: string;
  transport: string;
  command: string;
  args: string[];
  url: string;
  env: Masked[];
  headers: Masked[];
  enabled: boolean;
  editable: boolean;
  lock: string | null;
  plugin: string | null;
  roles: string[] | null;
  test: McpOutcome | null;
}

export interface McpOutcome {
  ok: boolean;
  tools: number | null;
  names: string[];
  server: { name: unknown; version: unknown } | null;
  error: string | null;
  ms: number;
  at: number;
}

export interface McpConfirm {
  confirm: { name: string; agent: string; project: string; from: string; file: string; transport: string; program: string; args: string[]; env: string[]; url: string; headers: string[]; refs: string[]; hash: string };
}

export interface PluginsDoc {
  servers: McpServer[];
  skills: { name: string; description: string; agent: string; scope: string; plugin: string | null; enabled: boolean; path: string }[];
  problems: { agent: string; scope: string; file: string; reason: string }[];
  agents: { id: string; present: boolean; scopes: string[] }[];
}

export interface McpWhere {
  cwd?: string;
  agent: string;
  scope: string;
  name: string;
}

// Made by src/command/gen_commands.py from src/command/commands.decl: edit that file.
export interface PluginsCommands {
  plugins_mcp_add: Cmd<McpWhere & { spec: unknown }, null>;
  plugins_mcp_remove: Cmd<McpWhere, { due: number }>;
  plugins_mcp_set_enabled: Cmd<McpWhere & { on: boolean }, null>;
  plugins_mcp_settle: Cmd<NoArgs, string[]>;
  plugins_mcp_test: Cmd<McpWhere & { approve?: string }, McpOutcome | McpConfirm>;
  plugins_mcp_undo: Cmd<McpWhere, boolean>;
  plugins_read: Cmd<{ cwd?: string }, PluginsDoc>;
  plugins_skill_add: Cmd<{ cwd?: string; agent: string; scope: string; source: string }, { name: string; path: string }>;
}

export const plugins = commandNames<PluginsCommands>({
  plugins_mcp_add: 1,
  plugins_mcp_remove: 1,
  plugins_mcp_set_enabled: 1,
  plugins_mcp_settle: 1,
  plugins_mcp_test: 1,
  plugins_mcp_undo: 1,
  plugins_read: 1,
  plugins_skill_add: 1,
});
// End of the rows made from src/command/commands.decl.
