// Host file and git service: the commands of this part of the native side.
// Arguments are typed as the native handler reads them; a row left `Args`
// reads them elsewhere. Answers are typed as the handler builds them.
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
