// The working-session budget of schedule.json: how many sessions the
// Orchestrators may run at once and each conversation's share. A start past
// it is queued and starts by itself when a slot frees.
import { createStore } from "solid-js/store";
import { invoke, sentenceOf } from "../bridge";
import { sessions } from "../state/sessions";
import type { Caller } from "./caller";
import type { Words } from "./words";

// A session the Orchestrator asks to start, as the budget queues it: its
// name and prompt keep their origin (and asking) while it waits.
export interface StartPlan {
  name: Words;
  cwd: string;
  prompt: Words;
  role?: string;
  agent?: string;
  model?: string;
  folder?: string;
  branch?: string;
  host?: string;
  task?: number;
  brief?: Words;
}

export interface Budget {
  total: number;
  tick_minutes: number;
  shares: Record<string, number>;
  scopes: Record<string, unknown>;
  holds: Record<string, unknown>;
  on: string[]; // conversations that work on their own
  ticks: Record<string, number>; // conversation → when its last plan tick ran
}

// The person's notification settings for what the Orchestrator tells them.
export interface Notices {
  on: boolean;
  quiet: { from: string; to: string } | null; // local "HH:MM"; may span midnight
}

export interface Queued {
  id: string;
  plan: StartPlan;
  caller: Caller;
  at: number;
}

export const defaultBudget = (): Budget => ({ total: 8, tick_minutes: 20, shares: {}, scopes: {}, holds: {}, on: [], ticks: {} });
export const defaultNotices = (): Notices => ({ on: true, quiet: null });

const [budgetStore, setBudget] = createStore<{ budget: Budget; notices: Notices; queue: Queued[]; triggers: unknown[]; rest: Record<string, unknown> }>({
  budget: defaultBudget(),
  notices: defaultNotices(),
  queue: [],
  triggers: [],
  rest: {},
});
export const schedule = budgetStore;
export { setBudget };

// A store merges an object set at a path into what is there, so a key goes
// only by setting it to undefined.
export function setKey(what: "shares" | "scopes" | "holds", id: string, value: unknown): void {
  setBudget("budget", what, id, value as never);
}

let qseq = 0;

export function runningFor(conversation: string): number {
  return sessions.list.filter((s) => s.startedBy === "orchestrator" && s.state !== "ended" && (!conversation || s.spawnedBy === conversation)).length;
}

export function shareOf(conversation: string): number {
  const b = budgetStore.budget;
  const explicit = b.shares[conversation];
  if (typeof explicit === "number") return Math.min(explicit, b.total);
  const queens = sessions.list.filter((s) => s.orchestrator).map((s) => s.id);
  const fair = queens.filter((q) => typeof b.shares[q] !== "number");
  const left = Math.max(0, b.total - Object.values(b.shares).reduce((a, n) => a + (typeof n === "number" ? n : 0), 0));
  return Math.max(left > 0 ? 1 : 0, Math.ceil(left / Math.max(1, fair.length)));
}

export function budgetAllows(caller: Caller): { ok: boolean; why?: string } {
  if (caller.kind !== "queen") return { ok: true };
  if (runningFor("") >= budgetStore.budget.total) return { ok: false, why: "total" };
  if (runningFor(caller.session) >= shareOf(caller.session)) return { ok: false, why: "share" };
  return { ok: true };
}

export function enqueue(plan: StartPlan, caller: Caller, slot: { why?: string }): Record<string, unknown> {
  const id = `q-${++qseq}`;
  setBudget("queue", (q) => [...q, { id, plan, caller, at: Date.now() }]);
  const position = budgetStore.queue.length;
  return { queued: true, id, position, why: slot.why === "total" ? "at the total budget" : "at this conversation's share", text: `queued (position ${position})` };
}

export function dropQueued(id: string, conversation: string, any: boolean): number {
  const before = budgetStore.queue.length;
  setBudget("queue", (q) => q.filter((x) => !((id === "all" || x.id === id) && (any || x.caller.session === conversation))));
  return before - budgetStore.queue.length;
}

export function takeStartable(): Queued | undefined {
  const next = budgetStore.queue.find((x) => runningFor("") < budgetStore.budget.total && runningFor(x.caller.session) < shareOf(x.caller.session));
  if (next) setBudget("queue", (q) => q.filter((x) => x.id !== next.id));
  return next;
}

const isObj = (v: unknown): v is Record<string, unknown> => Boolean(v) && typeof v === "object" && !Array.isArray(v);

// Takes a stored text in; "" leaves the defaults. False for a text that is
// no JSON object: the schedule stays as it was.
export function readSchedule(text: string): boolean {
  if (!text) return true;
  let doc: unknown = null;
  try {
    doc = JSON.parse(text);
  } catch {
    return false;
  }
  if (!isObj(doc)) return false;
  const { v: _v, triggers, budget, notices, ...rest } = doc;
  setBudget("triggers", Array.isArray(triggers) ? triggers : []);
  setBudget("rest", rest);
  if (isObj(budget)) {
    const b = budget;
    setBudget("budget", {
      total: typeof b.total === "number" ? b.total : 8,
      tick_minutes: typeof b.tick_minutes === "number" ? b.tick_minutes : 20,
      shares: isObj(b.shares) ? (b.shares as Record<string, number>) : {},
      scopes: isObj(b.scopes) ? b.scopes : {},
      holds: isObj(b.holds) ? b.holds : {},
      on: Array.isArray(b.on) ? b.on.filter((x): x is string => typeof x === "string") : [],
      ticks: isObj(b.ticks) ? (b.ticks as Record<string, number>) : {},
    });
  }
  if (isObj(notices)) {
    const q = isObj(notices.quiet) ? notices.quiet : null;
    const hm = (v: unknown) => typeof v === "string" && /^\d{2}:\d{2}$/.test(v);
    setBudget("notices", {
      on: notices.on !== false,
      quiet: q && hm(q.from) && hm(q.to) ? { from: String(q.from), to: String(q.to) } : null,
    });
  }
  return true;
}

export function writeSchedule(): string {
  return JSON.stringify({ v: 1, triggers: budgetStore.triggers, ...budgetStore.rest, budget: budgetStore.budget, notices: budgetStore.notices });
}

// How schedule.json is kept, for the Orchestrator view's line: `held` says
// why nothing is saved until the person chooses (the load failed, or its
// text did not parse: a save would put defaults over the person's
// reminders), `failed` the sentence of the last save that did not go through.
const [keeping, setKeeping] = createStore({ held: "", failed: "" });
export { keeping as scheduleKeeping };

const HELD = "Nothing is saved over it until you load it again or start afresh.";
let loading: Promise<void> | null = null;

export function loadSchedule(): Promise<void> {
  const load = (async () => {
    let text: string;
    try {
      text = await invoke("schedule_load");
    } catch (error) {
      setKeeping("held", `The schedule could not be loaded: ${sentenceOf(error)} ${HELD}`);
      return;
    }
    setKeeping("held", readSchedule(text) ? "" : `The schedule in schedule.json could not be read here. ${HELD}`);
  })();
  loading = load;
  return load;
}

export async function saveSchedule(): Promise<void> {
  // A save while the stored schedule is on its way would write the defaults.
  if (loading) await loading;
  if (keeping.held) throw new Error(`The schedule was not saved: ${keeping.held}`);
  try {
    await invoke("schedule_save", { json: writeSchedule() });
    setKeeping("failed", "");
  } catch (error) {
    const sentence = `The schedule was not saved: ${sentenceOf(error)}`;
    setKeeping("failed", sentence);
    throw new Error(sentence);
  }
}

// The person's choice after a held load: what the page has now replaces the file.
export async function scheduleAfresh(): Promise<void> {
  setKeeping("held", "");
  await saveSchedule().catch(() => {});
}
