// Edits of one file by two sessions. Every edit a Claude Code session is
// about to make is asked about ("overlap-check") with the files' keys, which
// are the same for one file in two worktrees of a repository; the page keeps
// who edited which key lately. An edit of a file that another session
// changed within the window waits for the person: go on, or stop it with a
// reason the agent reads. Any other edit goes on at once.
import { createStore, produce } from "solid-js/store";

export const LATELY_MS = 10 * 60 * 1000;

export interface OverlapFile {
  file: string; // the key
  path: string;
}

export interface OverlapQuestion {
  id: number;
  sessionId: string; // the session about to edit
  tool: string;
  files: OverlapFile[];
  others: { sessionId: string; path: string; at: number }[]; // who changed them lately
  asked: number;
}

export type OverlapAnswer = { decision: "allow" } | { decision: "deny"; reason: string };

const recent = new Map<string, { sessionId: string; path: string; at: number }>();
const waiting = new Map<number, (answer: OverlapAnswer) => void>();
const [open, setOpen] = createStore<{ list: OverlapQuestion[] }>({ list: [] });

export const overlaps = open;

// Who else changed these files within the window, newest first.
export function othersOf(sessionId: string, files: readonly OverlapFile[], now: number): OverlapQuestion["others"] {
  const out: OverlapQuestion["others"] = [];
  for (const f of files) {
    const r = recent.get(f.file);
    if (r && r.sessionId !== sessionId && now - r.at < LATELY_MS) out.push(r);
  }
  return out.sort((a, b) => b.at - a.at);
}

export function noteEdit(sessionId: string, files: readonly OverlapFile[], at: number): void {
  for (const f of files) recent.set(f.file, { sessionId, path: f.path, at });
  // Keep the table small: keys older than the window are of no use.
  if (recent.size > 5000) for (const [k, v] of recent) if (at - v.at >= LATELY_MS) recent.delete(k);
}

export function forgetEdits(): void {
  recent.clear();
}

// Waits for the person's answer to a question; `settle` is called once.
export function ask(q: OverlapQuestion): Promise<OverlapAnswer> {
  return new Promise((resolve) => {
    waiting.set(q.id, resolve);
    setOpen("list", (l) => [...l, q]);
  });
}

export function answerOverlap(id: number, answer: OverlapAnswer): void {
  const settle = waiting.get(id);
  waiting.delete(id);
  setOpen("list", (l) => l.filter((q) => q.id !== id));
  settle?.(answer);
}

// Drops a question the native side stopped waiting for.
export function dropOverlap(id: number): void {
  waiting.delete(id);
  setOpen(produce((s) => void (s.list = s.list.filter((q) => q.id !== id))));
}

export function overlapsOf(sessionId: string): OverlapQuestion[] {
  return open.list.filter((q) => q.sessionId === sessionId || q.others.some((o) => o.sessionId === sessionId));
}
