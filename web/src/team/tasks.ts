// The shared tasks the person sees: the team's list and this computer's, per
// project, and what became of the person's own actions on them. A rate-limited
// action waits in the native retry queue; here it is a countdown until its
// next attempt and, once "cloud-task-retry" says how it ended, an outcome.
// Plain data and pure steps, so the countdowns and state changes are tested
// without a page.

import type { ActAnswer, RetryOutcome, TaskListAnswer, TaskRecord } from "../bridge/commands/cloudCommands";
import type { GatewayRead } from "../bridge/commands/gateway";

export type { ActAnswer, RetryOutcome, TaskListAnswer, TaskRecord };

export interface Place {
  cwd: string;
  host?: string | null;
}

export interface Pending {
  verb: string;
  accept: boolean | null;
  dueAt: number; // ms since 1970 of the next attempt as the answer said
}

export interface Settled {
  verb: string;
  ok: boolean;
  text: string; // what the person reads
  fix?: string; // what to do next, where a refusal says it
  said?: string; // Corvex's own words, beside the sentence and the fix
  at: number;
}

export interface TaskState {
  // list key ("team"/"local" + place) -> the last answer
  lists: Record<string, TaskListAnswer>;
  // task key -> the action the native queue is holding
  pending: Record<string, Pending>;
  // task key -> how the last action ended
  settled: Record<string, Settled>;
}

export function emptyTasks(): TaskState {
  return { lists: {}, pending: {}, settled: {} };
}

export function placeKey(place: Place): string {
  return `${place.host ?? ""}\u0000${place.cwd}`;
}

export function listKey(which: "team" | "local", place: Place): string {
  return `${which}\u0000${placeKey(place)}`;
}

export function taskKey(place: Place, number: number): string {
  return `${placeKey(place)}\u0000${number}`;
}

const VERB_DONE: Record<string, [string, string]> = {
  decide: ["Accepted", "Declined"],
  verify: ["Verified", "Rejected"],
  stop: ["Stopped", "Stopped"],
};

function doneText(verb: string, accept: boolean | null | undefined): string {
  const words = VERB_DONE[verb];
  if (!words) return "Done";
  return accept === false ? words[1] : words[0];
}

function textOf(value: unknown, fallback: string): string {
  return typeof value === "string" && value.trim() ? value : fallback;
}

function replaceTask(state: TaskState, place: Place, task: TaskRecord): TaskState {
  const lists = { ...state.lists };
  for (const which of ["team", "local"] as const) {
    const key = listKey(which, place);
    const list = lists[key];
    if (!list) continue;
    const at = list.tasks.findIndex((t) => t.number === task.number);
    if (at < 0) continue;
    const tasks = list.tasks.slice();
    tasks[at] = { ...tasks[at]!, ...task };
    lists[key] = { ...list, tasks };
  }
  return { ...state, lists };
}

function withState(state: TaskState, place: Place, number: number, word: unknown): TaskState {
  if (typeof word !== "string" || !word) return state;
  for (const which of ["team", "local"] as const) {
    const task = state.lists[listKey(which, place)]?.tasks.find((t) => t.number === number);
    if (task) return replaceTask(state, place, { ...task, state: word });
  }
  return state;
}

// A task that reads the same as before keeps its record: its row is then the
// same element, so a click or the keyboard's focus on it outlasts a re-read.
export function setList(state: TaskState, which: "team" | "local", place: Place, answer: TaskListAnswer): TaskState {
  const key = listKey(which, place);
  const before = new Map((state.lists[key]?.tasks ?? []).map((t) => [t.number, t]));
  const tasks = answer.tasks?.map((t) => {
    const was = before.get(t.number);
    return was && JSON.stringify(was) === JSON.stringify(t) ? was : t;
  });
  return { ...state, lists: { ...state.lists, [key]: tasks ? { ...answer, tasks } : answer } };
}

// The answer of one `task_act`: queued (a countdown), done (the task as it
// now stands) or refused (its sentence).
export function applyAct(
  state: TaskState,
  place: Place,
  number: number,
  verb: string,
  accept: boolean | null,
  answer: ActAnswer,
  now: number,
): TaskState {
  const key = taskKey(place, number);
  const pending = { ...state.pending };
  const settled = { ...state.settled };
  if (answer.queued) {
    pending[key] = { verb, accept, dueAt: now + Math.max(0, answer.retry_in_s ?? 0) * 1000 };
    delete settled[key];
    return { ...state, pending, settled };
  }
  delete pending[key];
  if (answer.ok) {
    settled[key] = { verb, ok: true, text: doneText(verb, accept), at: now };
    let next: TaskState = { ...state, pending, settled };
    if (answer.task && typeof answer.task.number === "number") next = replaceTask(next, place, answer.task);
    else next = withState(next, place, number, answer.state);
    return next;
  }
  const fix = typeof answer.fix === "string" && answer.fix.trim() ? { fix: answer.fix } : {};
  const said = typeof answer.said === "string" && answer.said.trim() ? { said: answer.said.trim() } : {};
  settled[key] = { verb, ok: false, text: textOf(answer.error, "Your team's Corvex did not take this action."), ...fix, ...said, at: now };
  return { ...state, pending, settled };
}

// A queued action ended ("cloud-task-retry").
export function applyRetry(state: TaskState, outcome: RetryOutcome, now: number): TaskState {
  const place = { cwd: outcome.cwd, host: outcome.host };
  const key = taskKey(place, outcome.number);
  const pending = { ...state.pending };
  delete pending[key];
  const settled = { ...state.settled };
  const text = outcome.ok
    ? doneText(outcome.verb, outcome.accept)
    : outcome.code === "cancelled"
      ? "Replaced by a newer action."
      : textOf(outcome.error, outcome.given_up ? "Your team's Corvex kept refusing; the action was given up." : "The queued action failed.");
  settled[key] = { verb: outcome.verb, ok: outcome.ok, text, at: now };
  const next = { ...state, pending, settled };
  return outcome.ok ? withState(next, place, outcome.number, outcome.state) : next;
}

// Whole seconds until the queued action's next attempt; 0 once it is due
// (the native queue may still be sending it).
export function secondsLeft(pending: Pending, now: number): number {
  return Math.max(0, Math.ceil((pending.dueAt - now) / 1000));
}

export function pendingText(pending: Pending, now: number): string {
  const s = secondsLeft(pending, now);
  return s > 0 ? `Rate-limited: tries again in ${s} s` : "Rate-limited: trying again now…";
}

// Priority words the team's tasks use, highest first; unknown words sort last.
const PRIORITY_ORDER = ["urgent", "high", "normal", "medium", "low"];

export function priorityRank(p: TaskRecord["priority"]): number {
  if (typeof p === "number") return p;
  const at = typeof p === "string" ? PRIORITY_ORDER.indexOf(p.toLowerCase()) : -1;
  return at < 0 ? PRIORITY_ORDER.length : at;
}

// Tasks in the order the person scans them: running and mine first, then by priority, then number.
export function sortedTasks(tasks: readonly TaskRecord[]): TaskRecord[] {
  return tasks.slice().sort((a, b) => {
    const run = Number(!!b.running) - Number(!!a.running);
    if (run) return run;
    const mine = Number(!!b.mine) - Number(!!a.mine);
    if (mine) return mine;
    const pr = priorityRank(a.priority) - priorityRank(b.priority);
    if (pr) return pr;
    return a.number - b.number;
  });
}

// What the person may do with a task in its state: the verbs `task_act` takes.
export function actionsFor(task: TaskRecord): { verb: "decide" | "verify" | "stop"; accept?: boolean; label: string; danger?: boolean }[] {
  const s = (task.state ?? "").toLowerCase();
  const out: { verb: "decide" | "verify" | "stop"; accept?: boolean; label: string; danger?: boolean }[] = [];
  if (s === "proposed") out.push({ verb: "decide", accept: true, label: "Accept" }, { verb: "decide", accept: false, label: "Decline" });
  if (s === "submitted" || s === "review" || s === "in_review") out.push({ verb: "verify", accept: true, label: "Verify" }, { verb: "verify", accept: false, label: "Reject" });
  if (!["done", "stopped", "declined", "cancelled", "verified"].includes(s)) out.push({ verb: "stop", label: "Stop…", danger: true });
  return out;
}

// What an agent is told of a task: its number and title, goal and what done means.
export function taskBrief(task: Pick<TaskRecord, "number" | "title" | "goal" | "acceptance">): string {
  return [`Task #${task.number}: ${task.title}`, task.goal ? `Goal: ${task.goal}` : "", task.acceptance ? `Done when: ${task.acceptance}` : ""].filter(Boolean).join("\n");
}

// A task's trace on this computer as lines to read: the companion's document
// is its own, so scalars become "name: value" and each list entry one line
// of its scalar members; what an answer says instead of a trace is its line.
export function traceLines(answer: GatewayRead): string[] {
  if (answer.state !== "ok") return [answer.why];
  const scalar = (v: unknown) => v === null || ["string", "number", "boolean"].includes(typeof v);
  const words = (k: string) => k.replace(/_/g, " ");
  const out: string[] = [];
  for (const [k, v] of Object.entries(answer.doc)) {
    if (k === "kind" || k === "contract") continue;
    if (scalar(v)) out.push(`${words(k)}: ${String(v)}`);
    else if (Array.isArray(v))
      for (const entry of v) {
        if (scalar(entry)) out.push(String(entry));
        else if (entry && typeof entry === "object")
          out.push(
            Object.entries(entry as Record<string, unknown>)
              .filter(([, x]) => scalar(x) && x !== null && x !== "")
              .map(([, x]) => String(x))
              .join(" · "),
          );
      }
  }
  return out.length ? out : ["Corvex keeps no trace of this task yet."];
}
