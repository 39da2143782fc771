// Host file and git service: the commands of this part of the native side.
// The `Cmd` rows and the name list are made from src/command/commands.decl;
// the types they name are written here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

// The host service connection of one host.
export interface Link {
  up: boolean;
  reconnecting: boolean;
  error: string | null;
  since_ms: number;
  rtt_ms: number | null;
  home: string | null;
}

// Made by src/command/gen_commands.py from src/command/commands.decl: edit that file.
export interface HostfsCommands {
  remote_link: Cmd<{ alias: string }, Link>;
}

export const hostfs = commandNames<HostfsCommands>({
  remote_link: 1,
});
// End of the rows made from src/command/commands.decl.
