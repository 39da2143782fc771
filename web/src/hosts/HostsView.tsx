// Settings › Remote computers: the hosts with their link and probe, the
// default host, "Also use this computer", the guided setup, moves and host
// sync. Every change is saved through remote_hosts_save and said so.
import { For, Show, createResource, createSignal, onCleanup } from "solid-js";
import { sentenceOf } from "../bridge";
import type { Link } from "../bridge/commands/hostfs";
import type { HostRegistry } from "../bridge/commands/hostSetup";
import type { Probe } from "../bridge/commands/hosts";
import { toast } from "../state/toasts";
import { confirm } from "../ui/dialog";
import { HostActions } from "./HostActions";
import { loadHosts, probeHost, readLink, readMachineSuggestions, saveHosts } from "./hostStore";
import { KnownMachines } from "./KnownMachines";
import { MovesPanel } from "./MovesPanel";
import { SetupFlow } from "./SetupFlow";
import { THIS_COMPUTER, withoutHost } from "./setup";

const LINK_EVERY_MS = 5000;

export function linkLine(l: Link | undefined | null): { text: string; tone: "up" | "wait" | "down" | "none" } {
  // The link is the host's file service, which starts when something on the host is opened.
  if (!l) return { text: "File service not started yet", tone: "none" };
  if (l.up) return { text: l.rtt_ms != null ? `Up · ${l.rtt_ms} ms round trip` : "Up", tone: "up" };
  if (l.reconnecting) return { text: "Reconnecting…", tone: "wait" };
  if (l.error) return { text: l.error, tone: "down" };
  return { text: "File service not connected", tone: "none" };
}

// "git 2.39" from either "2.39" or "git version 2.39".
function named(name: string, version: string | null): string | null {
  if (!version) return null;
  const v = version.replace(new RegExp(`^${name}\\s+(version\\s+)?`, "i"), "");
  return `${name} ${v}`;
}

export function probeLine(p: Probe): string {
  if (!p.reachable) return p.error ?? "Not reachable.";
  const parts = [p.os, p.arch].filter(Boolean).join(" ");
  const bits = [parts];
  if (p.cpus != null) bits.push(`${p.cpus} CPUs`);
  if (p.load != null) bits.push(`load ${p.load.toFixed(2)}`);
  if (p.mem_available != null && p.mem_total) bits.push(`${Math.round(p.mem_available / 1e9)} of ${Math.round(p.mem_total / 1e9)} GB free`);
  bits.push(named("tmux", p.tmux) ?? "no tmux");
  bits.push(named("git", p.git) ?? "no git");
  bits.push(named("Claude Code", p.claude) ?? "no Claude Code");
  if (p.corvex) bits.push(named("Corvex", p.corvex)!);
  bits.push(`${p.ms} ms`);
  return bits.filter(Boolean).join(" · ");
}

function probeText(v: Probe | { failed: string } | undefined, busy: boolean): string {
  if (!v) return busy ? "Probing…" : "Not probed yet.";
  if ("failed" in v) return v.failed;
  return probeLine(v);
}

export function HostsView() {
  const [reg, { mutate, refetch }] = createResource(loadHosts);
  const [adding, setAdding] = createSignal(false);
  const [target, setTarget] = createSignal<string | undefined>(undefined);
  const [links, setLinks] = createSignal<Record<string, Link>>({});
  const [probes, setProbes] = createSignal<Record<string, Probe | { failed: string }>>({});
  const [suggest] = createResource(readMachineSuggestions);
  const [busyAt, setBusyAt] = createSignal<string | null>(null);

  async function pollLinks() {
    const hosts = reg()?.registry.hosts ?? [];
    for (const h of hosts) {
      const l = await readLink(h.alias);
      setLinks((m) => ({ ...m, [h.alias]: l }));
    }
  }
  const timer = setInterval(() => void pollLinks(), LINK_EVERY_MS);
  onCleanup(() => clearInterval(timer));

  async function probe(alias: string, force: boolean) {
    setBusyAt(alias);
    try {
      const p = await probeHost(alias, force);
      setProbes((m) => ({ ...m, [alias]: p }));
    } catch (error) {
      setProbes((m) => ({ ...m, [alias]: { failed: sentenceOf(error) } }));
    } finally {
      setBusyAt(null);
    }
    void pollLinks();
  }

  async function save(next: HostRegistry, said: string) {
    const now = reg();
    try {
      const saved = await saveHosts(next);
      if (now) mutate({ ...now, registry: saved });
      toast.done(said);
    } catch (error) {
      toast.error(error);
    }
  }

  async function remove(alias: string) {
    const r = reg()?.registry;
    if (!r) return;
    const ok = await confirm({
      title: `Remove ${alias} from Remote computers?`,
      body: "Its alias stays in ~/.ssh/config and nothing on the host is touched.",
      confirmLabel: "Remove",
      danger: true,
    });
    if (ok) await save(withoutHost(r, alias), `${alias} is no longer one of your remote computers.`);
  }

  function macAgents(r: HostRegistry): { on: boolean; slots: number; folders: string[] } {
    const m = (r.mac_agents ?? {}) as { on?: boolean; slots?: number; folders?: string[] };
    return { on: m.on ?? false, slots: m.slots ?? 4, folders: m.folders ?? ["~/build/mac-lanes"] };
  }

  const loaded = () => {
    const r = reg();
    if (r?.registry.hosts.length) {
      queueMicrotask(() => {
        for (const h of r.registry.hosts) if (!(h.alias in probes())) void probe(h.alias, false);
      });
    }
    return r;
  };

  return (
    <div class="hosts" data-test="hosts-view">
      <Show when={reg.error}>
        <p class="error">{sentenceOf(reg.error)}</p>
        <button onClick={() => void refetch()}>Try again</button>
      </Show>
      <Show when={reg.state === "ready" && reg()?.damaged}>
        {(aside) => <p class="error">The list of remote computers could not be read; it was set aside as {aside()}, and the list starts empty.</p>}
      </Show>
      <Show
        when={!adding()}
        fallback={
          <SetupFlow
            target={target()}
            onClose={(added) => {
              setAdding(false);
              void refetch();
              if (added) void probe(added, true);
            }}
          />
        }
      >
        <div class="row">
          <button
            class="primary"
            data-test="add-host"
            onClick={() => {
              setTarget(undefined);
              setAdding(true);
            }}
          >
            Add a remote computer…
          </button>
          <span class="grow" />
          <button onClick={() => void refetch()}>Reload</button>
        </div>
      </Show>
      <Show when={!adding() && loaded()}>
        {(r) => (
          <>
            <div class="card host this-computer" data-host="this-computer">
              <div class="card-head">
                <strong>This computer</strong>
                <Show when={r().registry.default === THIS_COMPUTER}>
                  <span class="badge" data-test="default-mark">
                    default
                  </span>
                </Show>
                <span class="grow" />
                <Show when={r().registry.default !== THIS_COMPUTER}>
                  <button
                    class="small"
                    data-test="make-default"
                    onClick={() => void save({ ...r().registry, default: THIS_COMPUTER }, "New sessions start on this computer now.")}
                  >
                    Make default
                  </button>
                </Show>
              </div>
            </div>
            <ul class="host-list">
              <For each={r().registry.hosts} fallback={<li class="quiet">No remote computers yet.</li>}>
                {(h) => {
                  const link = () => linkLine(links()[h.alias]);
                  const p = () => probes()[h.alias];
                  return (
                    <li class="card host" data-host={h.alias}>
                      <div class="card-head">
                        <strong>{h.label || h.alias}</strong>
                        <Show when={h.label && h.label !== h.alias}>
                          <code class="quiet">{h.alias}</code>
                        </Show>
                        <Show when={r().registry.default === h.alias}>
                          <span class="badge" data-test="default-mark">
                            default
                          </span>
                        </Show>
                        <span class="grow" />
                        <span class={`link-state ${link().tone}`} data-test="link-state">
                          {link().text}
                        </span>
                      </div>
                      <p class="quiet" data-test="probe-line">
                        {probeText(p(), busyAt() === h.alias)}
                      </p>
                      <div class="card-actions">
                        <button class="small" disabled={busyAt() === h.alias} onClick={() => void probe(h.alias, true)}>
                          Probe again
                        </button>
                        <Show when={r().registry.default !== h.alias}>
                          <button
                            class="small"
                            data-test="make-default"
                            onClick={() => void save({ ...r().registry, default: h.alias }, `New sessions start on ${h.alias} now.`)}
                          >
                            Make default
                          </button>
                        </Show>
                        <button class="small" data-test="remove-host" onClick={() => void remove(h.alias)}>
                          Remove
                        </button>
                      </div>
                      <HostActions alias={h.alias} onDisconnected={() => void pollLinks()} />
                    </li>
                  );
                }}
              </For>
            </ul>
            <section class="card">
              <label class="row">
                <input
                  type="checkbox"
                  data-test="also-this-computer"
                  checked={macAgents(r().registry).on}
                  onChange={(e) => {
                    const on = e.currentTarget.checked;
                    void save(
                      { ...r().registry, mac_agents: { ...macAgents(r().registry), on } },
                      on ? "Agents may run on this computer too." : "Agents run only on the remote computers now.",
                    );
                  }}
                />
                <strong>Also use this computer</strong>
              </label>
              <p class="quiet">Agents may also run here, up to {macAgents(r().registry).slots} at once, in its chosen folders.</p>
            </section>
            <MovesPanel registry={r().registry} />
            <Show when={suggest()}>
              {(sg) => (
                <KnownMachines
                  sg={sg()}
                  registry={r().registry}
                  onPick={(target) => {
                    setTarget(target);
                    setAdding(true);
                  }}
                />
              )}
            </Show>
          </>
        )}
      </Show>
    </div>
  );
}
