// Agent Client Protocol client: the commands of this part of the native side.
// Arguments are typed as the native handler reads them; a row left `Args`
// reads them elsewhere. Answers are typed as the handler builds them.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

export interface AcpCommands {
  acp_bridge_setup: Cmd<{ agent: string }, null>;
}

export const acp = commandNames<AcpCommands>({
  acp_bridge_setup: 1,
});
