// Host setup: the commands of this part of the native side.
// The `Cmd` rows and the name list are made from src/command/commands.decl;
// the types they name are written here.
import { commandNames, type Cmd, type NoArgs } from "../types";

export interface HostKeyRow {
  kind: string;
  fingerprint: string;
  known_as: string | null;
}

export interface Resolved {
  hostname: string;
  port: number;
  user: string;
  identity_files: string[];
  forward_agent: boolean;
  in_config: boolean;
}

export interface Diagnosis {
  kind: string;
  say: string;
  offered: string[];
  methods: string[];
  detail: string;
}

export interface ConnectAnswer {
  target: { dest: string; port: number | null; user: string | null; host: string } | null;
  resolved: Resolved;
  diagnosis: Diagnosis;
  keys: string[];
  agent_keys: number;
  ms: number;
}

export interface PubKey {
  path: string;
  public: string;
  fingerprint: string;
  made: boolean;
}

export interface Done {
  ok: boolean;
  say: string;
  version: string | null;
  marks: Record<string, string>;
  detail: string;
}

export interface GitCheck {
  url: string;
  state: string;
  say: string;
  host: string;
  detail: string;
}

export interface HostRow {
  alias: string;
  label: string;
  no_proxy?: "refuse";
}

// Agents this computer lends to others: on or off, how many at once, and
// the folders they may work in.
export interface MacAgents {
  on: boolean;
  slots: number;
  folders: string[];
}

// The host registry as the native side answers it; on saving, a missing
// `queen_remote` counts as true and a missing `mac_agents` as the default.
export interface HostRegistry {
  hosts: HostRow[];
  default: string;
  queen_remote?: boolean;
  mac_agents?: MacAgents;
}

// What a host told of itself before the set-up: its user and whether it is
// an administrator, its system, free disk, the tools found (their versions,
// or null when missing), the service manager's lingering, its limits, and
// whether ~/src is there and which Orchestrator folder it has. A type, not an
// interface, so that the set-up's steps may hold it as a plain record.
export type HostFacts = {
  user: string;
  uid: number | null;
  admin: boolean;
  kernel: string;
  libc: string;
  disk_free: number | null;
  disk_total: number | null;
  node: string | null;
  nvm: boolean;
  python3: string | null;
  curl: boolean;
  pkg: string | null;
  linger: boolean | null;
  limits: string | null;
  hostname: string;
  src: boolean;
  orch: string | null;
};

export interface AliasArgs {
  name: string;
  host: string;
  user: string;
  port: number;
  identity?: string;
}

// Made by src/command/gen_commands.py from src/command/commands.decl: edit that file.
export interface HostSetupCommands {
  setup_cancel: Cmd<{ job: string }, null>;
  setup_clone: Cmd<{ alias: string; job: string; url: string; dest: string }, Done>;
  setup_connect: Cmd<{ target: string }, ConnectAnswer>;
  setup_create_key: Cmd<NoArgs, PubKey>;
  setup_facts: Cmd<{ alias: string }, HostFacts>;
  setup_folders: Cmd<{ alias: string }, null>;
  setup_git_config_write: Cmd<{ alias: string; hosts: string[] }, null>;
  setup_git_scan: Cmd<{ alias: string; url: string }, HostKeyRow[]>;
  setup_git_test: Cmd<{ alias: string; urls: string[] }, GitCheck[]>;
  setup_git_trust: Cmd<{ alias: string; url: string; fingerprint: string }, null>;
  setup_install: Cmd<{ alias: string; job: string; what: string }, Done>;
  setup_public_key: Cmd<{ path: string }, PubKey>;
  setup_scan_host: Cmd<{ target: string }, HostKeyRow[]>;
  setup_trust_host: Cmd<{ target: string; fingerprint: string }, null>;
  setup_alias_lines: Cmd<AliasArgs, string>;
  setup_alias_write: Cmd<AliasArgs, string>;
  setup_git_config_lines: Cmd<{ hosts: string[] }, string>;
  setup_key_page: Cmd<{ url: string; kind: string }, null>;
}

export const hostSetup = commandNames<HostSetupCommands>({
  setup_cancel: 1,
  setup_clone: 1,
  setup_connect: 1,
  setup_create_key: 1,
  setup_facts: 1,
  setup_folders: 1,
  setup_git_config_write: 1,
  setup_git_scan: 1,
  setup_git_test: 1,
  setup_git_trust: 1,
  setup_install: 1,
  setup_public_key: 1,
  setup_scan_host: 1,
  setup_trust_host: 1,
  setup_alias_lines: 1,
  setup_alias_write: 1,
  setup_git_config_lines: 1,
  setup_key_page: 1,
});
// End of the rows made from src/command/commands.decl.
