// Cards the person answers for the Orchestrator: each shows in the
// Orchestrator's view and in the needs-you inbox at once, and whichever
// answers first settles it. A card that its question outlives (the native
// side stopped waiting) goes away unanswered.
import { createStore } from "solid-js/store";
import { addNeed, resolveNeed, type NeedKind } from "../state/needs";
import { notifyIfOutOfView } from "../ui/notify";
import { openTab } from "../state/workbench";
import { needsItsCard } from "../state/callRows";

export interface Card {
  key: string;
  kind: "plan" | "question" | "approval" | "permit" | "secret" | "budget";
  title: string;
  detail?: string;
  sessionId?: string;
  data?: Record<string, unknown>;
  allowLabel?: string;
  denyLabel?: string;
  since: number;
}

const [cardStore, setCards] = createStore<{ list: Card[] }>({ list: [] });
export const cards = cardStore;

const settle = new Map<string, (yes: boolean) => void>();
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

export function showCard(card: Omit<Card, "key" | "since"> & { key?: string }, onAnswer: (yes: boolean) => void): string {
  const key = card.key ?? `orch:${card.kind}:${++seq}`;
  setCards("list", (l) => [...l.filter((c) => c.key !== key), { ...card, key, since: Date.now() }]);
  settle.set(key, onAnswer);
  addNeed({
    key,
    kind: NEED_KIND[card.kind],
    title: card.title,
    ...(card.detail ? { detail: card.detail } : {}),
    ...(card.sessionId ? { sessionId: card.sessionId } : {}),
    open: openOrchestratorView,
    actions: [
      ...(card.data?.tool && needsItsCard(String(card.data.tool), card.data.input)
        ? [{ label: "Open", primary: true, run: openOrchestratorView }]
        : [{ label: card.allowLabel ?? "Allow", primary: true, run: () => answerCard(key, true) }]),
      { label: card.denyLabel ?? "Deny", danger: true, run: () => answerCard(key, false) },
    ],
  });
  void notifyIfOutOfView(card.sessionId, card.title, card.detail);
  return key;
}

export function dropCard(key: string): void {
  settle.delete(key);
  setCards("list", (l) => l.filter((c) => c.key !== key));
  resolveNeed(key);
}

// The person's answer; false when the card was already settled.
export function answerCard(key: string, yes: boolean): boolean {
  const done = settle.get(key);
  if (!done) return false;
  dropCard(key);
  done(yes);
  return true;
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
  setCards("list", []);
}
