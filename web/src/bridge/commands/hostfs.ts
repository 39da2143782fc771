// Host file and git service: the commands of this part of the native side.
// Argument and answer types start loose (`Args`, `unknown`); the view that
// uses a command narrows its row here.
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

export interface HostfsCommands {
  remote_link: Cmd<{ alias: string }, Link>;
}

export const hostfs = commandNames<HostfsCommands>({
  remote_link: 1,
});
