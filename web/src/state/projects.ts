// The projects of the sidebar's top level, kept by the sessions view and
// read by any view (the Orchestrator lists them, also those without a
// session).
import { createStore } from "solid-js/store";
import { sessions } from "./sessions";

export interface ProjectEntry {
  root: string;
  name: string;
  host?: string;
  collapsed?: boolean;
}

const [projectStore, setProjects] = createStore<{ list: ProjectEntry[] }>({ list: [] });
export const projects = projectStore;
export { setProjects };

export interface KnownProject {
  root: string;
  name: string;
  host?: string;
}

const baseName = (p: string): string => p.replace(/\/+$/, "").split("/").pop() ?? p;

// Roots a view knows projects by beyond the sessions and the sidebar (the
// Orchestrator's folders and rules), as each registers them.
const moreRoots = new Set<() => readonly string[]>();
export function addKnownRoots(roots: () => readonly string[]): () => void {
  moreRoots.add(roots);
  return () => moreRoots.delete(roots);
}

// The projects the app knows: every session's project, the sidebar's (also
// those without a session yet), then `roots` (by default those registered).
export function knownProjects(roots: readonly string[] = [...moreRoots].flatMap((f) => f())): KnownProject[] {
  const out = new Map<string, KnownProject>();
  for (const s of sessions.list) {
    const root = s.projectRoot ?? s.cwd;
    if (!out.has(root)) out.set(root, s.host ? { root, name: baseName(root), host: s.host } : { root, name: baseName(root) });
  }
  for (const p of projectStore.list) if (!out.has(p.root)) out.set(p.root, p.host ? { root: p.root, name: p.name, host: p.host } : { root: p.root, name: p.name });
  for (const root of roots) if (!out.has(root)) out.set(root, { root, name: baseName(root) });
  return [...out.values()];
}
