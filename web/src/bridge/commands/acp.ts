// Agent Client Protocol client: the commands of this part of the native side.
// The `Cmd` rows and the name list are made from src/command/commands.decl;
// the types they name are written here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

// Made by src/command/gen_commands.py from src/command/commands.decl: edit that file.
export interface AcpCommands {
  acp_bridge_setup: Cmd<{ agent: string }, null>;
}

export const acp = commandNames<AcpCommands>({
  acp_bridge_setup: 1,
});
// End of the rows made from src/command/commands.decl.
