// Remote hosts and SSH runner: the commands of this part of the native side.
// Argument and answer types start loose (`Args`, `unknown`); the view that
// uses a command narrows its row here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

export interface HostsCommands {
  machine_suggestions: Cmd<NoArgs, unknown>;
  remote_attach: Cmd<{ host: string; id: string; paths: string[] }, string[]>;
  remote_clone: Cmd<Args, unknown>;
  remote_disconnect: Cmd<Args, unknown>;
  remote_enter: Cmd<Args, unknown>;
  remote_interrupt_if_frozen: Cmd<Args, unknown>;
  remote_is_dir: Cmd<Args, unknown>;
  remote_live_sessions: Cmd<{ alias: string; ids: string[] }, string[]>;
  remote_probe: Cmd<Args, unknown>;
  remote_submit: Cmd<Args, unknown>;
  remote_hosts_load: Cmd<NoArgs, { registry: unknown; aliases: string[] }>;
  remote_hosts_save: Cmd<Args, unknown>;
}

export const hosts = commandNames<HostsCommands>({
  machine_suggestions: 1,
  remote_attach: 1,
  remote_clone: 1,
  remote_disconnect: 1,
  remote_enter: 1,
  remote_interrupt_if_frozen: 1,
  remote_is_dir: 1,
  remote_live_sessions: 1,
  remote_probe: 1,
  remote_submit: 1,
  remote_hosts_load: 1,
  remote_hosts_save: 1,
});
