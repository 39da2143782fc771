// What the hosts view does to a host or a host's session without opening a
// terminal there: the words it says about each answer, the clone's folder,
// and the known machines the person may pick from when adding a host.
import type { Suggestions } from "../bridge/commands/hosts";
import type { HostRegistry } from "../bridge/commands/hostSetup";
import type { Session } from "../state/sessions";

// A repository's own name, from the last part of its URL ("…/app.git" → "app").
export function repoName(url: string): string {
  const last = url.trim().replace(/[/\\]+$/, "").split(/[/:]/).pop() ?? "";
  return last.replace(/\.git$/i, "");
}

// Where a clone goes unless the person names another folder: ~/src/<name>.
export function cloneDest(url: string): string {
  const name = repoName(url);
  return name && !name.startsWith(".") ? `~/src/${name}` : "";
}

// The host keeps its repositories under ~/src; the native side checks the
// real path too, this only keeps a mistyped folder from reaching the host.
export function cloneDestProblem(dest: string): string | null {
  const d = dest.trim();
  if (!d) return "Name the folder on the host, under ~/src.";
  if (!/^~\/src\/[^/]/.test(d) || d.split("/").includes("..")) return "The folder must lie under ~/src on the host.";
  return null;
}

export function clonedSentence(alias: string, path: string): string {
  return `Cloned onto ${alias} at ${path}.`;
}

export function disconnectedSentence(alias: string): string {
  return `Disconnected from ${alias}: its file service and shared ssh connection are closed. They open again when something there is used.`;
}

export function enterSentence(title: string): string {
  return `Pressed Enter in ${title}.`;
}

export function interruptSentence(title: string, escapeSent: boolean): string {
  return escapeSent
    ? `${title} had stopped changing, so Escape was sent to it.`
    : `${title} is still changing its screen, so nothing was sent.`;
}

// Terminal sessions that run in tmux on this host: the ones Enter and the
// frozen-screen check can reach.
export function hostTerminals(list: readonly Session[], alias: string): Session[] {
  return list.filter((s) => s.host === alias && s.kind === "terminal" && s.state !== "ended" && s.state !== "done" && s.state !== "failed");
}

export interface KnownMachine {
  name: string; // what the list shows
  target: string; // what the add-host form is filled with
  where: string; // where this computer knows it from
  offline: boolean;
}

// The machines this computer knows that are not hosts yet: ssh aliases
// by their alias, network peers by their DNS name (else their address).
export function knownMachines(sg: Suggestions, reg: HostRegistry): KnownMachine[] {
  const known = new Set(reg.hosts.map((h) => h.alias));
  const out: KnownMachine[] = [];
  for (const h of sg.ssh.hosts ?? []) {
    if (known.has(h.alias) || h.alias.includes("*") || h.alias.includes("?")) continue;
    out.push({ name: h.alias, target: h.alias, where: "in ~/.ssh/config", offline: false });
  }
  for (const p of sg.tailscale.peers) {
    const target = (p.dns ?? "").replace(/\.$/, "") || p.ip || p.name;
    if (known.has(p.name) || known.has(target)) continue;
    out.push({ name: p.name, target, where: target === p.name ? "on your network" : `on your network as ${target}`, offline: !p.online });
  }
  return out;
}
