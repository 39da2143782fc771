// The hosts as the settings name them (the registry, the ssh aliases, the
// default host), as last read. What must answer at once reads this copy: a
// permit question, whose asker gives up after a few seconds, and a card as
// it is drawn. It is read at the start and after every save of the hosts,
// and every read through `loadHostNames` (the tools read it for each call)
// refreshes it.
import { invoke } from "../bridge";
import type { HostRegistry } from "../bridge/commands/hostSetup";

export interface Hosts {
  registry?: Pick<HostRegistry, "hosts">;
  aliases?: readonly string[];
  default?: string; // the default host's alias, where one is set
}

let last: Hosts = {};
let read = false;

export const knownHosts = (): Hosts => last;
// Whether the hosts were read at least once: before that, a host's label
// cannot be told from its alias.
export const hostsRead = (): boolean => read;

// A failed read answers no hosts and keeps the copy as it was.
export async function loadHostNames(): Promise<Hosts> {
  const loaded = await invoke("remote_hosts_load").catch(() => null);
  if (!loaded) return {};
  const d = loaded.registry?.default;
  last = { registry: loaded.registry, aliases: loaded.aliases, ...(typeof d === "string" && d ? { default: d } : {}) };
  read = true;
  return last;
}

// Tests: back to nothing read.
export function forgetHostNames(): void {
  last = {};
  read = false;
}
