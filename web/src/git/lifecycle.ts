// The page's record of where sessions stand in their life, kept by the native
// side as one document ("sessions-lifecycle.json") it does not read: which
// sessions ended with their worktree removed (so the worktree can be made
// again), which the person snoozed, which were brought back, and the
// person's standing choices for ending a session.
import { createStore, produce, unwrap } from "solid-js/store";
import { invoke, sentenceOf } from "../bridge";
import type { Cleanup } from "../bridge/commands/rewind";
import { toast } from "../state/toasts";

export interface Ended {
  id: string;
  title: string;
  path: string;
  host?: string;
  branch: string;
  main: string;
  tip: string;
  made: string;
  at: number;
}

export interface Rules {
  removeWorktree: boolean;
  keepBranch: boolean;
  stopPorts: boolean;
}

export interface LifecycleDoc {
  v: 1;
  done: Ended[];
  snoozed: Record<string, number>; // session id → until (ms)
  back: Record<string, { path: string; at: number }>;
  rules: Partial<Rules>;
  active: Record<string, { path: string; host?: string; since: number }>;
}

export const empty = (): LifecycleDoc => ({ v: 1, done: [], snoozed: {}, back: {}, rules: {}, active: {} });

// Keeps what reads and drops what does not, so a partly foreign document
// never stops the page.
export function parseDoc(text: string): LifecycleDoc {
  if (!text.trim()) return empty();
  const raw = JSON.parse(text) as Partial<LifecycleDoc>;
  const doc = empty();
  if (Array.isArray(raw.done)) doc.done = raw.done.filter((d) => d && typeof d.id === "string" && typeof d.path === "string").slice(-200);
  for (const k of ["snoozed", "back", "rules", "active"] as const) {
    if (raw[k] && typeof raw[k] === "object" && !Array.isArray(raw[k])) (doc as unknown as Record<string, unknown>)[k] = raw[k];
  }
  return doc;
}

const [doc, setDoc] = createStore<LifecycleDoc>(empty());
export { doc as lifecycle };

// Saved only once a load gave the stored record (or found none): after a
// failed one, a save would put a fresh record over what the file holds.
let loaded = false;
let saving: ReturnType<typeof setTimeout> | undefined;

export async function loadLifecycle(): Promise<void> {
  try {
    const answer = await invoke("lifecycle_load");
    if (answer.damaged) toast.info(`The record of sessions' ends could not be read; it was set aside as ${answer.damaged}.`);
    setDoc(parseDoc(answer.json));
    loaded = true;
  } catch (error) {
    toast.error(`The record of sessions' ends could not be read, so nothing is saved over it: ${sentenceOf(error)}`);
  }
}

// Saves soon after a change; bursts of changes are written once.
function save(): void {
  if (!loaded) return;
  clearTimeout(saving);
  saving = setTimeout(() => {
    invoke("lifecycle_save", { json: JSON.stringify(unwrap(doc)) }).catch((e: unknown) => toast.error(`The record of sessions' ends was not saved: ${sentenceOf(e)}`));
  }, 300);
}

export function rules(): Rules {
  return { removeWorktree: true, keepBranch: true, stopPorts: true, ...doc.rules };
}

export function setRules(r: Partial<Rules>): void {
  setDoc("rules", (old) => ({ ...old, ...r }));
  save();
}

export function recordEnded(session: { id: string; title: string; host?: string }, path: string, c: Cleanup): void {
  if (!c.removed) return;
  setDoc(
    produce((d) => {
      d.done.push({ id: session.id, title: session.title, path, ...(session.host ? { host: session.host } : {}), branch: c.branch, main: c.main, tip: c.tip, made: c.made, at: Date.now() });
      if (d.done.length > 200) d.done.splice(0, d.done.length - 200);
      delete d.active[session.id];
    }),
  );
  save();
}

// Makes an ended session's worktree again and marks it held by the session.
export async function bringBack(e: Ended): Promise<void> {
  await invoke("session_rework", { path: e.path, host: e.host ?? null, id: e.id, main: e.main, branch: e.branch, tip: e.tip, made: e.made });
  setDoc(
    produce((d) => {
      d.back[e.id] = { path: e.path, at: Date.now() };
      d.done = d.done.filter((x) => !(x.id === e.id && x.path === e.path));
    }),
  );
  save();
}
