// What the hosts view asks of the native side: the registry (read, saved),
// the machines it suggests, each host's link and probe, and what is done to
// a host or one of its sessions without opening a terminal there.
import { invoke, sentenceOf } from "../bridge";
import type { Link } from "../bridge/commands/hostfs";
import type { HostRegistry } from "../bridge/commands/hostSetup";
import { loadHostNames } from "../state/hostNames";

export const loadHosts = () => invoke("remote_hosts_load");
// What answers at once from the hosts as last read follows the save.
export const saveHosts = (registry: HostRegistry) =>
  invoke("remote_hosts_save", { registry }).then((saved) => {
    void loadHostNames();
    return saved;
  });

// No suggestion when they cannot be read: the person types the host.
export const readMachineSuggestions = () => invoke("machine_suggestions").catch(() => null);

// A link that cannot be read shows as down, with the sentence why.
export const readLink = (alias: string): Promise<Link> =>
  invoke("remote_link", { alias }).catch((error: unknown): Link => ({ up: false, reconnecting: false, error: sentenceOf(error), since_ms: 0, rtt_ms: null, home: null }));

export const probeHost = (alias: string, force: boolean) => invoke("remote_probe", { alias, force });

export const disconnectHost = (alias: string) => invoke("remote_disconnect", { alias });
export const cloneOntoHost = (alias: string, url: string, dest: string) => invoke("remote_clone", { alias, url, dest });
export const pressEnterOnHost = (host: string, id: string) => invoke("remote_enter", { host, id });
export const interruptIfFrozen = (host: string, id: string) => invoke("remote_interrupt_if_frozen", { host, id });
