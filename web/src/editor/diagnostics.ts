// The language servers' latest diagnostics per file, and each open file's
// admission (ready, none, refused, off), for the problems list and the
// editor's header. Fed by "lsp-diagnostics" and the open answers.
import { createStore } from "solid-js/store";
import { listen } from "../bridge";
import type { LspDiagnostic, LspOpen } from "../bridge/commands/lsp";

export const placeKey = (cwd: string, path: string, host?: string | null) => `${host ?? ""}\u0000${cwd}\u0000${path}`;

const [state, setState] = createStore<{ diagnostics: Record<string, LspDiagnostic[]>; admission: Record<string, LspOpen> }>({ diagnostics: {}, admission: {} });
export { state as lsp };

type Listener = (key: string, list: LspDiagnostic[]) => void;
const listeners = new Set<Listener>();

export function onDiagnostics(l: Listener): () => void {
  listeners.add(l);
  return () => listeners.delete(l);
}

export function setAdmission(key: string, a: LspOpen): void {
  setState("admission", key, a);
}

export function problemsOf(cwd: string, host?: string): { path: string; d: LspDiagnostic }[] {
  const prefix = `${host ?? ""}\u0000${cwd}\u0000`;
  return Object.entries(state.diagnostics)
    .filter(([k]) => k.startsWith(prefix))
    .flatMap(([k, list]) => list.map((d) => ({ path: k.slice(prefix.length), d })))
    .sort((a, b) => a.d.severity - b.d.severity || a.path.localeCompare(b.path) || a.d.line - b.d.line);
}

export function startDiagnostics(): () => void {
  return listen("lsp-diagnostics", (p) => {
    const key = placeKey(p.cwd, p.path, p.host);
    setState("diagnostics", key, p.diagnostics);
    for (const l of listeners) l(key, p.diagnostics);
  });
}

export function admissionText(a: LspOpen | undefined): string {
  if (!a) return "";
  if (a.state === "ready") return `${a.lang ?? "Language"} server ready`;
  return a.note ?? (a.state === "none" ? "No language server for this file" : "No language server");
}
