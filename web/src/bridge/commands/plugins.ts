// MCP servers and skills: the commands of this part of the native side.
// Argument and answer types start loose (`Args`, `unknown`); the view that
// uses a command narrows its row here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

export interface PluginsCommands {
  plugins_mcp_add: Cmd<Args, unknown>;
  plugins_mcp_remove: Cmd<Args, unknown>;
  plugins_mcp_set_enabled: Cmd<Args, unknown>;
  plugins_mcp_settle: Cmd<NoArgs, unknown>;
  plugins_mcp_test: Cmd<Args, unknown>;
  plugins_mcp_undo: Cmd<Args, unknown>;
  plugins_read: Cmd<Args, unknown>;
  plugins_skill_add: Cmd<Args, unknown>;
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
