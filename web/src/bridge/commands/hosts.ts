// Remote hosts and SSH runner: the commands of this part of the native side.
// The `Cmd` rows and the name list are made from src/command/commands.decl;
// the types they name are written here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

// One probe of a host: what it runs and how it is doing.
export interface Probe {
  alias: string;
  reachable: boolean;
  error: string | null;
  os: string | null;
  arch: string | null;
  claude: string | null;
  corvex: string | null;
  tmux: string | null;
  git: string | null;
  signed_in: "signed_in" | "signed_out" | "unknown";
  auth_method: string | null;
  cpus: number | null;
  load: number | null;
  mem_total: number | null;
  mem_available: number | null;
  home: string | null;
  ms: number;
  ready: boolean;
  governor: boolean;
  survives: boolean;
  daemon: boolean;
  orch: string | null;
  agents: string[] | null;
}

export interface Suggestions {
  // The hosts of ~/.ssh/config, and the files it could not read (each with why).
  ssh: { hosts: { alias: string; hostname?: string; user?: string }[]; skipped: string[] };
  tailscale: { state: string; peers: { name: string; dns?: string; ip?: string; os?: string; online: boolean }[]; note?: string };
}

// Made by src/command/gen_commands.py from src/command/commands.decl: edit that file.
export interface HostsCommands {
  machine_suggestions: Cmd<NoArgs, Suggestions>;
  remote_attach: Cmd<{ host: string; id: string; paths: string[] }, string[]>;
  remote_clone: Cmd<{ alias: string; url: string; dest: string }, string>;
  remote_disconnect: Cmd<{ alias: string }, null>;
  remote_enter: Cmd<{ host: string; id: string }, null>;
  remote_interrupt_if_frozen: Cmd<{ host: string; id: string }, boolean>;
  remote_is_dir: Cmd<{ alias: string; path: string }, boolean | null>;
  remote_live_sessions: Cmd<{ alias: string; ids: string[] }, string[]>;
  remote_probe: Cmd<{ alias: string; force?: boolean }, Probe>;
  remote_submit: Cmd<{ host: string; id: string; text: string; delayMs?: number }, null>;
  remote_hosts_load: Cmd<NoArgs, { registry: import("./hostSetup").HostRegistry; aliases: string[]; damaged: string | null }>;
  remote_hosts_save: Cmd<{ registry: import("./hostSetup").HostRegistry }, import("./hostSetup").HostRegistry>;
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
// End of the rows made from src/command/commands.decl.
