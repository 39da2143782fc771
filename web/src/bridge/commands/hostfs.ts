// Host file and git service: the commands of this part of the native side.
// Argument and answer types start loose (`Args`, `unknown`); the view that
// uses a command narrows its row here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

export interface HostfsCommands {
  remote_link: Cmd<Args, unknown>;
}

export const hostfs = commandNames<HostfsCommands>({
  remote_link: 1,
});
