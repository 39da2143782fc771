// The needs-you inbox: every question, permission, secret, overlap and team
// item that waits on the person. An item is sticky: only its answer (the
// view that owns it calling `resolveNeed`) takes it out. The count is the
// desktop badge.
import { createRoot, createEffect, on } from "solid-js";
import { createStore, produce } from "solid-js/store";
import { invoke } from "../bridge";
import { hasHidden } from "./shownText";
import { type TargetParts, partsSuspect } from "./targetParts";

export type NeedKind = "permission" | "question" | "secret" | "overlap" | "team" | "terminal" | "plan" | "unanswered";

export interface Need {
  key: string; // unique: who owns it and which item ("agent:s1:perm-7")
  kind: NeedKind;
  title: string;
  detail?: string;
  // What the item acts on, drawn field by field before the detail.
  target?: TargetParts;
  sessionId?: string;
  since: number;
  // Where the inbox takes the person to answer (opens the session, card or view).
  open?: () => void;
  // Answers the person can give from the inbox itself (Allow, Deny, ...).
  actions?: NeedAction[];
}

export interface NeedAction {
  label: string;
  primary?: boolean;
  danger?: boolean;
  run: () => unknown;
}

// The one line of a call that waits on the person's yes, and whether that
// line says it all: the target the call acts on, then every member, each
// whole. A line that names no target, cuts or folds a member (a second
// line, a tail past `width`), or holds a character it would have to mark,
// is no ground for a yes given from the list: it offers Open instead, and
// the card shows the rest.
export interface CallMember {
  label: string;
  value: string;
}

export const MEMBER_WIDTH = 200;

// A value's first line, cut at `width`, saying so when anything was left out.
function cutLine(v: string, width: number): string {
  const first = v.split("\n")[0]!;
  const chars = [...first];
  return chars.length > width || first !== v ? `${chars.slice(0, width).join("")}… (more on the card)` : first;
}

// A target given as its parts is drawn beside the line, field by field (the
// entry's `target`), and says it all only when its name reads as no place.
export function callEntry(target: string | TargetParts | undefined, members: readonly CallMember[], width = MEMBER_WIDTH): { line: string; whole: boolean } {
  const one = (v: string) => v !== "" && !hasHidden(v) && [...v].length <= width;
  if (target && typeof target === "object") {
    const fields = [target.title, target.folder, target.host].filter((v): v is string => v !== undefined);
    return {
      line: members.map((m) => `${m.label}: ${cutLine(m.value, width)}`).join(" · "),
      whole: fields.every(one) && !partsSuspect(target) && members.every((m) => one(m.value) || m.value === ""),
    };
  }
  const cut = (v: string) => cutLine(v, width);
  const parts = [target ? `Acts on ${cut(target)}` : "What it acts on is on the card", ...members.map((m) => `${m.label}: ${cut(m.value)}`)];
  const whole = !!target && one(target) && members.every((m) => one(m.value) || m.value === "");
  return { line: parts.join(" · "), whole };
}

const [needs, setNeeds] = createStore<{ items: Need[] }>({ items: [] });

export { needs };

export function addNeed(need: Omit<Need, "since"> & { since?: number }): void {
  setNeeds(
    produce((s) => {
      const at = s.items.findIndex((n) => n.key === need.key);
      const item = { ...need, since: need.since ?? Date.now() } as Need;
      if (at >= 0) s.items[at] = { ...item, since: s.items[at]!.since };
      else s.items.push(item);
    }),
  );
}

export function resolveNeed(key: string): void {
  setNeeds("items", (items) => items.filter((n) => n.key !== key));
}

export function resolveNeedsOf(sessionId: string): void {
  setNeeds("items", (items) => items.filter((n) => n.sessionId !== sessionId));
}

export function needsOf(sessionId: string): Need[] {
  return needs.items.filter((n) => n.sessionId === sessionId);
}

export function needCount(): number {
  return needs.items.length;
}

// Keeps the desktop badge on the count; call once at start.
export function startBadge(): () => void {
  return createRoot((dispose) => {
    createEffect(
      on(needCount, (count) => {
        invoke("dock_badge", { count }).catch(() => {});
      }),
    );
    return dispose;
  });
}
