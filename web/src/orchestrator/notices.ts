// What the Orchestrator tells the person by system notification, under the
// person's settings: notices off, or quiet hours, hold a notice back (an
// urgent one goes out all the same); what was held is told in one
// notification once the quiet hours are over.
import { createStore } from "solid-js/store";
import { invoke, sentenceOf } from "../bridge";
import { schedule } from "./budget";
import { toast } from "../state/toasts";
import { firstChars } from "../state/text";

export interface Held {
  title: string;
  body: string;
  at: number;
}

const [held, setHeld] = createStore<{ list: Held[] }>({ list: [] });
export { held };

const minutes = (hm: string): number => {
  const [h, m] = hm.split(":").map(Number);
  return (h ?? 0) * 60 + (m ?? 0);
};

// Whether `now` lies in the quiet hours from–to (local time); a span that
// ends before it starts runs over midnight, and equal ends mean none.
export function inQuiet(quiet: { from: string; to: string } | null, now = new Date()): boolean {
  if (!quiet) return false;
  const from = minutes(quiet.from);
  const to = minutes(quiet.to);
  if (from === to) return false;
  const t = now.getHours() * 60 + now.getMinutes();
  return from < to ? t >= from && t < to : t >= from || t < to;
}

export interface Told {
  sent: boolean;
  held?: boolean;
  why?: string;
}

export async function tellPerson(title: string, body: string, urgent = false, now = new Date()): Promise<Told> {
  const n = schedule.notices;
  if (!urgent && !n.on) {
    setHeld("list", (l) => [...l, { title, body, at: now.getTime() }].slice(-50));
    return { sent: false, held: true, why: "The person turned the Orchestrator's notifications off; it waits in the Orchestrator's view." };
  }
  if (!urgent && inQuiet(n.quiet, now)) {
    setHeld("list", (l) => [...l, { title, body, at: now.getTime() }].slice(-50));
    return { sent: false, held: true, why: `Quiet hours until ${n.quiet!.to}: it goes out then, with anything else held.` };
  }
  try {
    await invoke("plugin:notification|notify", body ? { title, body } : { title });
    return { sent: true };
  } catch (error) {
    return { sent: false, why: sentenceOf(error) };
  }
}

// Once the quiet hours are over, what they held goes out as one notice.
export async function releaseHeld(now = new Date()): Promise<boolean> {
  const n = schedule.notices;
  if (!held.list.length || !n.on || inQuiet(n.quiet, now)) return false;
  const list = held.list;
  setHeld("list", []);
  const title = list.length === 1 ? list[0]!.title : `${list.length} notices from the Orchestrator`;
  const body = list.length === 1 ? list[0]!.body : firstChars(list.map((h) => h.title).join(" · "), 240);
  await invoke("plugin:notification|notify", body ? { title, body } : { title }).catch((e: unknown) => toast.error(`The Orchestrator's held notices could not be shown (${title}): ${sentenceOf(e)}`));
  return true;
}

export function forgetHeld(): void {
  setHeld("list", []);
}

// A notice about a session opens it when the person comes back to the app
// (the window gets the focus again), not before.
let reopen: { id: string; off: () => void } | null = null;
export function openOnReturn(sessionId: string, open: (id: string) => void): void {
  reopen?.off();
  const onFocus = () => {
    const id = reopen?.id;
    reopen?.off();
    reopen = null;
    if (id) open(id);
  };
  window.addEventListener("focus", onFocus, { once: true });
  reopen = { id: sessionId, off: () => window.removeEventListener("focus", onFocus) };
}
