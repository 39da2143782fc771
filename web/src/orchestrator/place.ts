// One place for a tool's folder and host: the host's identity ("" for this
// computer) and an absolute path. The start permit decides on it and the
// start acts on it, so what the person allowed is where the session runs.
// Only projects and hosts enter it, never a session's title: a session
// renamed "api" cannot make "api" mean its folder.
import type { Hosts } from "../state/hostNames";
import { type Args, baseName, knownProjects, refuse, str } from "./find";

export interface Place {
  host: string; // "" for this computer, else the host's alias; "mac" for the host pool
  path: string;
  name: string;
  known?: string; // the host the app knows this project on, if a host
}

export type { Hosts };

const LOCAL = new Set(["", "local", "this computer"]);

// The one name a host goes by: this computer's names are "", a host's label
// is its alias.
export function hostIdentity(name: string | undefined, hosts: Hosts = {}): string {
  const n = (name ?? "").trim();
  if (LOCAL.has(n.toLowerCase())) return "";
  const rows = hosts.registry?.hosts ?? [];
  if (rows.some((h) => h.alias === n) || hosts.aliases?.includes(n)) return n;
  const byLabel = rows.filter((h) => h.label.trim().toLowerCase() === n.toLowerCase());
  return byLabel.length === 1 ? byLabel[0]!.alias : n;
}

// "." and ".." settled by text, doubled and trailing slashes dropped.
export function cleanPath(p: string): string {
  const head = p.startsWith("/") ? "/" : "";
  const out: string[] = [];
  for (const part of p.split("/")) {
    if (!part || part === ".") continue;
    if (part === "..") {
      if (out.length && !(out.length === 1 && out[0] === "~")) out.pop();
      continue;
    }
    out.push(part);
  }
  return head + out.join("/") || "/";
}

const absolute = (p: string) => p.startsWith("/") || p === "~" || p.startsWith("~/");

// The place `cwd` and `host` of a tool's arguments name. A folder is an
// absolute path or the name of a project the app knows; a host contradicts
// a folder it knows on another host.
export function placeOf(args: Args, hosts: Hosts = {}, key = "cwd"): Place {
  const ref = str(args, key).replace(/(.)\/+$/, "$1");
  if (!ref) refuse(`${key} is required.`);
  const given = str(args, "host");
  const wanted = given ? hostIdentity(given, hosts) : undefined;
  const all = knownProjects().map((p) => ({ ...p, id: hostIdentity(p.host, hosts) }));
  let hit: (typeof all)[number] | undefined;
  let path: string;
  if (absolute(ref)) {
    path = cleanPath(ref);
    const at = all.filter((p) => cleanPath(p.root) === path);
    hit = at.find((p) => p.id === (wanted ?? p.id)) ?? at[0];
    // The root as the app keeps it: the rules and folders are filed under it.
    if (hit) path = hit.root;
  } else {
    const low = ref.toLowerCase();
    let named = all.filter((p) => p.name.toLowerCase() === low || baseName(p.root).toLowerCase() === low);
    if (named.length > 1 && wanted !== undefined) named = named.filter((p) => p.id === wanted).length ? named.filter((p) => p.id === wanted) : named;
    if (named.length > 1) refuse(`Two projects are named "${ref}": ${named.map((p) => (p.host ? `${p.root} on ${p.host}` : p.root)).join(", ")}; use its root.`);
    if (!named.length) refuse(`No project "${ref}" in this app; cloud_projects lists them.`);
    hit = named[0];
    path = hit!.root;
  }
  if (wanted !== undefined && hit?.host && hit.id !== wanted && wanted !== "mac")
    refuse(`The host ${given} contradicts the folder ${hit.root}, which is on ${hit.host}.`);
  const host = wanted ?? hit?.id ?? "";
  return { host, path, name: hit?.name ?? baseName(path), ...(hit?.host ? { known: hit.id } : {}) };
}

// The place a rule's root stands for: the folder there, on the host the
// app knows that project on (this computer when it knows none).
export function placeOfRoot(root: string, hosts: Hosts = {}): Place {
  const known = knownProjects().find((p) => p.root === root);
  return { host: hostIdentity(known?.host, hosts), path: root, name: known?.name ?? baseName(root) };
}

export const samePlace = (a: Place, b: Place): boolean => a.host === b.host && cleanPath(a.path) === cleanPath(b.path);

// A place as one text: what an approval card said a start comes to, checked
// against where the start would go when it is carried out.
export const placeKey = (p: Place): string => `${p.host}\n${cleanPath(p.path)}`;

// A place in words, for a card.
export const placeWords = (p: Place): string => `${p.path} ${p.host === "mac" ? "through the host pool" : p.host ? `on ${p.host}` : "on this computer"}`;
