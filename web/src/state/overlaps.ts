// Edits of one file by two sessions. Every edit a Claude Code session is
// about to make is asked about ("overlap-check") with the files' keys, which
// are the same for one file in two worktrees of a repository; the page keeps
// who edited which key lately. An edit of a file that another session
// changed within the window waits for the person: go on, or stop it with a
// reason the agent reads. Any other edit goes on at once.
import { createStore, produce } from "solid-js/store";
import { sessionById } from "./sessions";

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

// Files agents reported they edited (the review's touch marks), by full
// path: an edit that was never asked about first (a driven agent's, one the
// person let through in the agent's own view) is still a change of the file.
const touches = new Map<string, { sessionId: string; path: string; at: number }>();

// Where a session's checkout begins: a touched file's path below it is the
// part of the file's key after "::", the same in every worktree of a repository.
const rootOf = (id: string): string | undefined => {
  const s = sessionById(id);
  return s ? ((s.worktree as string | undefined) ?? s.projectRoot ?? s.cwd).replace(/\/+$/, "") : undefined;
};
const repoOf = (id: string): string | undefined => {
  const s = sessionById(id);
  return s ? (s.projectRoot ?? s.cwd) : undefined;
};

function touchOf(sessionId: string, f: OverlapFile, now: number) {
  let best: { sessionId: string; path: string; at: number } | undefined;
  const take = (t: { sessionId: string; path: string; at: number } | undefined) => {
    if (t && t.sessionId !== sessionId && now - t.at < LATELY_MS && (!best || t.at > best.at)) best = t;
  };
  take(touches.get(f.path));
  const cut = f.file.indexOf("::");
  const repo = repoOf(sessionId);
  if (cut >= 0 && repo) {
    const below = f.file.slice(cut + 2).replace(/^\/+/, "");
    for (const t of touches.values()) {
      const root = rootOf(t.sessionId);
      if (root && repoOf(t.sessionId) === repo && t.path.startsWith(`${root}/`) && t.path.slice(root.length + 1) === below) take(t);
    }
  }
  return best;
}

// Who else changed these files within the window, newest first.
export function othersOf(sessionId: string, files: readonly OverlapFile[], now: number): OverlapQuestion["others"] {
  const out: OverlapQuestion["others"] = [];
  for (const f of files) {
    const r = recent.get(f.file);
    const edited = r && r.sessionId !== sessionId && now - r.at < LATELY_MS ? r : undefined;
    const touched = touchOf(sessionId, f, now);
    const newest = edited && (!touched || edited.at >= touched.at) ? edited : touched;
    if (newest) out.push(newest);
  }
  return out.sort((a, b) => b.at - a.at);
}

// A touch mark: `paths` as the agent named them, relative ones taken in `cwd`.
export function noteTouched(sessionId: string, cwd: string, paths: readonly string[], at: number): void {
  for (const p of paths) {
    const full = p.startsWith("/") ? p : `${cwd.replace(/\/+$/, "")}/${p.replace(/^\.\//, "")}`;
    touches.set(full, { sessionId, path: full, at });
  }
  if (touches.size > 5000) for (const [k, v] of touches) if (at - v.at >= LATELY_MS) touches.delete(k);
}

export function noteEdit(sessionId: string, files: readonly OverlapFile[], at: number): void {
  for (const f of files) recent.set(f.file, { sessionId, path: f.path, at });
  // Keep the table small: keys older than the window are of no use.
  if (recent.size > 5000) for (const [k, v] of recent) if (at - v.at >= LATELY_MS) recent.delete(k);
}

export function forgetEdits(): void {
  recent.clear();
  touches.clear();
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
