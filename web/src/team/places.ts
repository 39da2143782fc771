// The projects and hosts the person works in, read from the sessions: the
// team views follow these without asking again.
import { createSignal } from "solid-js";
import { sessions } from "../state/sessions";
import { visibleSessions } from "../state/view";

export interface ProjectPlace {
  root: string;
  host?: string;
  name: string;
}

function nameOf(root: string): string {
  const parts = root.replace(/\/+$/, "").split("/");
  return parts[parts.length - 1] || root;
}

// Folders the person added by hand (a project with no session open yet).
const [added, setAdded] = createSignal<ProjectPlace[]>([]);

export function addProject(root: string, host?: string): void {
  const r = root.trim().replace(/\/+$/, "") || root.trim();
  if (!r) return;
  setAdded((list) => (list.some((p) => p.root === r && p.host === host) ? list : [...list, host ? { root: r, host, name: nameOf(r) } : { root: r, name: nameOf(r) }]));
}

export function projectsInUse(): ProjectPlace[] {
  const out: ProjectPlace[] = [...added()];
  for (const s of sessions.list) {
    const root = s.projectRoot ?? s.cwd;
    if (!root || out.some((p) => p.root === root && p.host === s.host)) continue;
    out.push(s.host ? { root, host: s.host, name: nameOf(root) } : { root, name: nameOf(root) });
  }
  return out;
}

export function hostsInUse(): string[] {
  const out: string[] = [];
  for (const s of sessions.list) if (s.host && !out.includes(s.host)) out.push(s.host);
  return out;
}

// This computer's project folders, those of sessions in view first.
export function localRootsByView(): string[] {
  const seen = visibleSessions();
  const local = sessions.list.filter((s) => !s.host);
  const first = local.filter((s) => seen.has(s.id));
  const rest = local.filter((s) => !seen.has(s.id));
  const byHand = added().filter((p) => !p.host).map((p) => p.root);
  return [...first.map((s) => s.projectRoot ?? s.cwd), ...byHand, ...rest.map((s) => s.projectRoot ?? s.cwd)];
}

export function placeArgs(p: { host?: string | undefined }): { host?: string } {
  return p.host ? { host: p.host } : {};
}
