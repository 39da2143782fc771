// Agent Client Protocol client: the commands of this part of the native side.
// Argument and answer types start loose (`Args`, `unknown`); the view that
// uses a command narrows its row here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

export interface AcpCommands {
  acp_bridge_setup: Cmd<{ agent: string }, null>;
}

export const acp = commandNames<AcpCommands>({
  acp_bridge_setup: 1,
});
