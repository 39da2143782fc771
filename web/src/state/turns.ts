// Each session's reviewed turns as their marks answered them (files and
// lines changed), for the turn pills a session's view shows; a pill opens the
// turn review, which registers how.
import { createStore } from "solid-js/store";
import { invoke } from "../bridge";
import type { ReviewTurn } from "../bridge/commands/review";

// Who hears each turn mark's answer (the turn it opened or closed): the
// chat's marks tell it, the review keeps the turn pills from it.
type Marked = (id: string, phase: "start" | "end", turn: ReviewTurn | null) => void;
const marked = new Set<Marked>();
export function onMarked(h: Marked): () => void {
  marked.add(h);
  return () => marked.delete(h);
}
export function tellMarked(id: string, phase: "start" | "end", turn: ReviewTurn | null): void {
  for (const h of marked) h(id, phase, turn);
}

const [turns, setTurns] = createStore<Record<string, ReviewTurn[]>>({});

export function turnsOf(sessionId: string): ReviewTurn[] {
  return turns[sessionId] ?? [];
}

// A turn a mark opened or closed replaces the one of the same number.
export function noteTurn(sessionId: string, turn: ReviewTurn): void {
  const list = turns[sessionId] ?? [];
  const at = list.findIndex((t) => t.n === turn.n);
  if (at >= 0) setTurns(sessionId, at, turn);
  else setTurns(sessionId, [...list, turn].sort((a, b) => a.n - b.n));
}

// What a turn mark answered: the turn it opened or closed, or, for an end,
// null when the turn changed no file and the review kept none; the turn
// that was running has ended all the same.
export function noteMarked(sessionId: string, phase: "start" | "end", turn: ReviewTurn | null): void {
  if (turn) return noteTurn(sessionId, turn);
  const list = turns[sessionId];
  if (phase === "end" && list?.some((t) => t.end === null)) setTurns(sessionId, list.filter((t) => t.end !== null));
}

const asked = new Set<string>();
// The turns kept before this page started, read once per session.
export async function loadTurnsOnce(sessionId: string, where: { cwd?: string; host?: string }): Promise<void> {
  if (asked.has(sessionId) || !where.cwd) return;
  asked.add(sessionId);
  try {
    const index = await invoke("review_turns", { id: sessionId, cwd: where.cwd, ...(where.host ? { host: where.host } : {}) });
    for (const t of index.turns) if (!turns[sessionId]?.some((x) => x.n === t.n)) noteTurn(sessionId, t);
  } catch {
    // No review for this folder (not a repository): no pills.
    asked.delete(sessionId);
  }
}

export function forgetTurns(sessionId: string): void {
  asked.delete(sessionId);
  setTurns(sessionId, undefined as unknown as ReviewTurn[]);
}

let opener: ((sessionId: string, turn: number) => void) | null = null;
let pointsOpener: ((sessionId: string) => void) | null = null;
export function setTurnOpener(f: ((sessionId: string, turn: number) => void) | null, points: ((sessionId: string) => void) | null = null): void {
  opener = f;
  pointsOpener = points;
}
export function openTurn(sessionId: string, turn: number): void {
  opener?.(sessionId, turn);
}
// The session's checkpoints: going back to before a turn, or forking there.
export function openPoints(sessionId: string): void {
  pointsOpener?.(sessionId);
}
