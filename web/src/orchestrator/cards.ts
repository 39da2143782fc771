// Cards the person answers for the Orchestrator: each shows in the
// Orchestrator's view and in the needs-you inbox at once, and whichever
// answers first settles it. A card that its question outlives (the native
// side stopped waiting) goes away unanswered.
import { createStore } from "solid-js/store";
import { type NeedAction, addNeed, callEntry, resolveNeed, type NeedKind } from "../state/needs";
import { notifyIfOutOfView } from "../ui/notify";
import { openTab } from "../state/workbench";
import { toolRows } from "../state/callRows";
import { type TargetParts, partsSuspect } from "../state/targetParts";

export interface Card {
  key: string;
  kind: "plan" | "question" | "approval" | "permit" | "secret" | "budget";
  title: string;
  detail?: string;
  sessionId?: string;
  data?: Record<string, unknown>;
  allowLabel?: string;
  denyLabel?: string;
  // What the call acts on, as its one resolver found it (target.ts); a
  // call card without one is answered on the card only.
  target?: CardTarget;
  since: number;
}

export interface CardTarget {
  key: string;
  words: string;
  // Drawn field by field: its name, folder and host.
  parts?: TargetParts;
}

// What the surface a yes came from showed: the key of the target it named,
// and whether it showed all the call comes to.
export interface Seen {
  shown?: string;
  whole: boolean;
}

const [cardStore, setCards] = createStore<{ list: Card[] }>({ list: [] });
export const cards = cardStore;

const settle = new Map<string, (yes: boolean) => void>();
// What the surface that allowed each card showed, until its answer takes it.
const seenOf = new Map<string, Seen>();
let seq = 0;

const NEED_KIND: Record<Card["kind"], NeedKind> = {
  plan: "plan",
  question: "question",
  approval: "permission",
  permit: "permission",
  secret: "secret",
  budget: "plan",
};

export function openOrchestratorView(): void {
  openTab({ key: "orchestrator", kind: "orchestrator", title: "Orchestrator" });
}

// The needs-you entry of a card. A card of a call gets the call's one line
// (callEntry), its target drawn field by field: Allow there only when the
// line shows the target and every member whole, and the target's name reads
// as no place; otherwise Open, and the card is where it is answered. A yes
// given there showed the target the card was drawn with.
function needOf(card: Card): void {
  const key = card.key;
  const tool = card.data?.tool ? String(card.data.tool) : "";
  let detail = card.detail;
  let allow = true;
  if (tool) {
    const drawn = toolRows(tool, card.data?.input);
    const input = (card.data?.input ?? {}) as Record<string, unknown>;
    // A list or an object is whole on one line in its compact form.
    const one = (key: string, value: string) => (key && typeof input[key] !== "string" && input[key] !== undefined ? JSON.stringify(input[key]) ?? value : value);
    const entry = callEntry(card.target?.parts ?? card.target?.words, drawn.rows.map((r) => ({ label: r.label, value: one(r.key, r.value) })));
    detail = entry.line;
    allow = entry.whole && !drawn.hidden && !drawn.unknown.length && !(card.target?.parts && partsSuspect(card.target.parts));
  }
  const seen: Seen = { ...(card.target ? { shown: card.target.key } : {}), whole: false };
  const answers: NeedAction[] = [
    ...(allow ? [{ label: card.allowLabel ?? "Allow", primary: true, run: () => answerCard(key, true, seen) }] : [{ label: "Open", primary: true, run: openOrchestratorView }]),
    { label: card.denyLabel ?? "Deny", danger: true, run: () => answerCard(key, false) },
  ];
  addNeed({
    key,
    kind: NEED_KIND[card.kind],
    title: card.title,
    ...(detail ? { detail } : {}),
    ...(tool && card.target?.parts ? { target: card.target.parts } : {}),
    ...(card.sessionId ? { sessionId: card.sessionId } : {}),
    open: openOrchestratorView,
    actions: answers,
  });
}

export function showCard(card: Omit<Card, "key" | "since"> & { key?: string }, onAnswer: (yes: boolean) => void): string {
  const key = card.key ?? `orch:${card.kind}:${++seq}`;
  const shown: Card = { ...card, key, since: Date.now() };
  setCards("list", (l) => [...l.filter((c) => c.key !== key), shown]);
  settle.set(key, onAnswer);
  needOf(shown);
  void notifyIfOutOfView(card.sessionId, card.title, card.detail);
  return key;
}

// The target of an open card, found after it was shown.
export function setCardTarget(key: string, target: CardTarget): void {
  const card = cardStore.list.find((c) => c.key === key);
  if (!card || !settle.has(key)) return;
  setCards("list", (c) => c.key === key, "target", target);
  needOf({ ...card, target });
}

export function dropCard(key: string): void {
  settle.delete(key);
  seenOf.delete(key);
  setCards("list", (l) => l.filter((c) => c.key !== key));
  resolveNeed(key);
}

// The person's answer; false when the card was already settled. `seen`:
// what the surface that gave a yes showed.
export function answerCard(key: string, yes: boolean, seen?: Seen): boolean {
  const done = settle.get(key);
  if (!done) return false;
  dropCard(key);
  if (yes && seen) seenOf.set(key, seen);
  done(yes);
  return true;
}

// What the surface that allowed the card showed; taken once.
export function takeSeen(key: string): Seen | undefined {
  const seen = seenOf.get(key);
  seenOf.delete(key);
  return seen;
}

// A yes-or-no from the person; `expired` takes the card away unanswered.
export function askPerson(card: Omit<Card, "key" | "since"> & { key?: string }, expired?: AbortSignal): Promise<boolean> {
  return new Promise((resolve) => {
    const key = showCard(card, resolve);
    expired?.addEventListener("abort", () => {
      dropCard(key);
      resolve(false);
    });
  });
}

export function clearCards(): void {
  for (const c of cardStore.list) resolveNeed(c.key);
  settle.clear();
  seenOf.clear();
  setCards("list", []);
}
