// Reminders of schedule.json: set, listed and cancelled by the Orchestrator,
// fired by the page's clock (or an event) as an "Update from Corvex" line.
import { sessionById, sessions } from "../state/sessions";
import { tellPerson } from "./notices";
import type { Ctx } from "./sessionTools";
import { deliverWhenFree, flushWaiting } from "./delivery";
import { type Args, need, refuse, str } from "./find";
import { conversationNamed, sessionNamed } from "./target";
import { saveSchedule, schedule, setBudget } from "./budget";
import { carry, saidBy } from "./permits";
import { type Words, type Wrote, appWords, words, wrote } from "./words";

// The lines that wait for a conversation to be free are kept by delivery.ts;
// these names stay here for the tools that reach them through the reminders.
export { deliverWhenFree, flushWaiting, forgetWaiting } from "./delivery";

export interface Trigger {
  id: string;
  text: string;
  owner: string;
  when?: number;
  every?: string;
  on?: { event: string; session?: string; folder?: string; repeat?: boolean };
  for: "queen" | "person";
  session?: string;
  fired?: number;
  // When the last event it fired on happened (a note's own time).
  heard?: number;
  // Set by a caller that asks: whoever its firing reaches asks too.
  asks?: boolean;
  // Who set it and whether it asked then: its text keeps that origin.
  by?: Wrote;
  created: number;
}

const EVENTS = ["session.done", "session.asks", "session.fails", "folder.done", "note.merge", "note.install", "app.front"];
const DAYS = ["sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"];

const triggers = (): Trigger[] => schedule.triggers as Trigger[];

// The next time `at` names, in milliseconds, in local time.
export function whenOf(at: string, now = new Date()): number {
  const t = at.trim().toLowerCase();
  const rel = /^in\s+(\d+)\s*(min|m|h|d)$/.exec(t);
  if (rel) return now.getTime() + Number(rel[1]) * { min: 60_000, m: 60_000, h: 3_600_000, d: 86_400_000 }[rel[2] as "min" | "m" | "h" | "d"];
  const at2 = /^(today|tomorrow|sunday|monday|tuesday|wednesday|thursday|friday|saturday)?\s*(\d{1,2}):(\d{2})$/.exec(t);
  if (at2) {
    const d = new Date(now);
    d.setHours(Number(at2[2]), Number(at2[3]), 0, 0);
    const word = at2[1];
    if (word === "tomorrow") d.setDate(d.getDate() + 1);
    else if (word && word !== "today") {
      const want = DAYS.indexOf(word);
      let add = (want - d.getDay() + 7) % 7;
      if (add === 0 && d.getTime() <= now.getTime()) add = 7;
      d.setDate(d.getDate() + add);
    } else if (!word && d.getTime() <= now.getTime()) d.setDate(d.getDate() + 1);
    return d.getTime();
  }
  const parsed = Date.parse(at.trim());
  if (Number.isNaN(parsed)) refuse(`"${at}" is not a time: ISO 8601, "in 20 min", "in 2 h", "today 17:00", "tomorrow 09:00", "monday 09:00" or "HH:MM".`);
  return parsed;
}

export function intervalOf(every: string): number | null {
  const m = /^(\d+)\s*(m|h|d)$/.exec(every.trim().toLowerCase());
  if (!m) return null;
  const ms = Number(m[1]) * { m: 60_000, h: 3_600_000, d: 86_400_000 }[m[2] as "m" | "h" | "d"];
  if (ms < 15 * 60_000 || ms > 366 * 86_400_000) refuse("An interval is at least 15m and at most 366d.");
  return ms;
}

let seq = 0;

export async function remind(c: Ctx) {
  const a: Args = c.args;
  const text = need(a, "text");
  const target = str(a, "for") || "queen";
  if (target !== "queen" && target !== "person") refuse("for is queen or person.");
  const every = str(a, "every");
  const at = str(a, "at");
  const given = a.on && typeof a.on === "object" ? (a.on as Trigger["on"]) : undefined;
  // The session an event is narrowed to, kept by its key: found once, by the
  // one resolver, not by its name again when the event comes.
  // A name no session has yet stays a name, for one that starts later.
  const narrowed = (ref: string): string => {
    try {
      return sessionNamed(ref, c.caller).id;
    } catch (e) {
      if (e instanceof Error && e.message.startsWith("No session")) return ref.trim();
      throw e;
    }
  };
  const on = given && typeof given.session === "string" && given.session.trim() ? { ...given, session: narrowed(given.session) } : given;
  if (on && !EVENTS.includes(String(on.event))) refuse(`on.event is one of ${EVENTS.join(", ")}.`);
  if (on && (at || every)) refuse("Pass at (with every) or on, not both.");
  let when: number | undefined;
  if (every) {
    const ms = intervalOf(every);
    if (ms === null && every !== "day" && !DAYS.includes(every.toLowerCase())) refuse('every is "day", a weekday or an interval like "30m", "2h", "1d".');
    if (ms === null && !at) refuse("at is required with a daily or weekly every.");
    when = at ? whenOf(at) : Date.now() + (ms ?? 0);
  } else if (at) when = whenOf(at);
  else if (!on) refuse("Pass at or on.");
  // The conversation that gets it, by its title or key, as every tool names one.
  const owner = (c.target?.session ?? (str(a, "conversation") ? conversationNamed(str(a, "conversation"), c.caller) : undefined))?.id ?? (c.caller.session || c.caller.kind);
  const session = str(a, "session") ? sessionNamed(str(a, "session"), c.caller).id : undefined;
  const id = `r-${Date.now().toString(36)}-${++seq}`;
  const asks = carry("reminder set", c.caller);
  const by = saidBy(c.caller, text).from[0] as Wrote;
  const t: Trigger = { id, text, owner, for: target as Trigger["for"], created: Date.now(), by, ...(asks ? { asks } : {}), ...(when !== undefined ? { when } : {}), ...(every ? { every } : {}), ...(on ? { on } : {}), ...(session ? { session } : {}) };
  setBudget("triggers", (l) => [...l, t]);
  await saveSchedule();
  return { id, text, when: when !== undefined ? new Date(when).toISOString() : null, on: on ?? null, every: every || null, for: target };
}

export async function reminders(c: Ctx) {
  const all = c.args.all === true;
  const week = Date.now() - 7 * 86_400_000;
  return {
    reminders: triggers()
      .filter((t) => !t.fired || t.every || t.on?.repeat || (all && t.fired > week))
      .map((t) => ({ id: t.id, text: t.text, when: t.when ? new Date(t.when).toISOString() : null, on: t.on ?? null, every: t.every ?? null, for: t.for, owner: sessionById(t.owner)?.title ?? t.owner, ...(t.fired ? { fired: new Date(t.fired).toISOString() } : {}) })),
  };
}

export async function remindCancel(c: Ctx) {
  const id = need(c.args, "id");
  if (!triggers().some((t) => t.id === id)) refuse(`No reminder ${id}; cloud_reminders lists them.`);
  setBudget("triggers", (l) => (l as Trigger[]).filter((t) => t.id !== id));
  await saveSchedule();
  return { cancelled: id };
}

async function fire(t: Trigger): Promise<void> {
  // What the person asked to be reminded of is told even with the app in front.
  if (t.for === "person") await tellPerson("Reminder", t.text);
  await deliverWhenFree(t.owner, words`Update from Corvex: ${setterWords(t)}`);
}

// A reminder's text as its setter wrote it; one kept before setters were
// kept, but marked as asking, still asks.
function setterWords(t: Trigger): Words {
  const by = t.by && typeof t.by === "object" && typeof t.by.session === "string" ? t.by : undefined;
  if (by) return wrote(t.text, { ...by, by: "session", asked: by.asked === true || t.asks === true });
  return t.asks === true ? wrote(t.text, { by: "session", session: `reminder:${t.id}`, name: "the conversation that set this reminder", asked: true, at: t.created, words: t.text }) : appWords(t.text);
}

// Fires what is due; a repeating one moves to its next time.
export async function tick(now = Date.now()): Promise<number> {
  await flushWaiting();
  let fired = 0;
  for (const t of triggers()) {
    if (t.when === undefined || t.when > now || (t.fired && !t.every)) continue;
    fired++;
    await fire(t);
    const ms = t.every ? intervalOf(t.every) ?? (t.every === "day" ? 86_400_000 : 7 * 86_400_000) : null;
    setBudget("triggers", (l) => (l as Trigger[]).map((x) => (x.id === t.id ? { ...x, fired: now, ...(ms ? { when: t.when! + Math.ceil((now - t.when! + 1) / ms) * ms } : {}) } : x)));
  }
  if (fired) await saveSchedule().catch(() => {});
  return fired;
}

// `at` is when the event happened, when that can be earlier than now (a
// note read from the bus later): a reminder fires only on what came after
// it was set, and a repeating one only on what came after the last it fired on.
export async function onEvent(event: string, sessionId?: string, at?: number): Promise<void> {
  for (const t of triggers()) {
    if (!t.on || t.on.event !== event || (t.fired && !t.on.repeat)) continue;
    if (at !== undefined && at <= Math.max(t.created, t.heard ?? 0)) continue;
    if (t.on.session && (!sessionId || (t.on.session !== sessionId && sessionById(sessionId)?.title !== t.on.session))) continue;
    if (t.on.folder && sessions.list.find((s) => s.id === sessionId)?.folder !== t.on.folder) continue;
    await fire(t);
    setBudget("triggers", (l) => (l as Trigger[]).map((x) => (x.id === t.id ? { ...x, fired: Date.now(), ...(at !== undefined ? { heard: at } : {}) } : x)));
    await saveSchedule().catch(() => {});
  }
}

// A turn's end: that session is done, and when it was the last of its
// folder still at work, the folder is.
export async function onTurnEnd(sessionId: string | undefined): Promise<void> {
  await onEvent("session.done", sessionId);
  const s = sessions.list.find((x) => x.id === sessionId);
  const folder = typeof s?.folder === "string" ? s.folder : "";
  if (!s || !folder) return;
  const root = s.projectRoot ?? s.cwd;
  const busy = sessions.list.some((x) => x.id !== s.id && x.folder === folder && (x.projectRoot ?? x.cwd) === root && (x.state === "working" || x.state === "starting"));
  if (!busy) await onEvent("folder.done", sessionId);
}
