// The plan pacemaker: every few minutes (the budget's tick_minutes) each
// conversation the person turned on is checked without a model call, and
// woken with one "Plan tick" line only when something on it is actionable:
// its own sessions waiting or stuck, shared tasks claimed with no live
// worker, submitted work nobody reviews, free slots and open items in its
// plan scope. A conversation on hold hears only about its own sessions.
import { invoke } from "../bridge";
import type { TaskRecord } from "../bridge/commands/cloudCommands";
import { type Session, sessionById, sessionControl, sessions } from "../state/sessions";
import { saveSchedule, schedule, setBudget, setKey, shareOf, runningFor } from "./budget";
import { baseName, knownProjects, oneLine, projectOf, since, stateWord } from "./find";
import { deliver } from "./delivery";
import { type Words, appWords, joinWords, titleOf, words } from "./words";

export interface Scope {
  projects?: string[];
  labels?: string[];
  prefixes?: string[];
  tasks?: number[];
}

// A working session this long without a change of state counts as stuck.
export const STUCK_MS = 30 * 60_000;

export interface Tick {
  free: number;
  // Own sessions that are ready, done, asking or failed, and those stuck:
  // their titles are quoted, with who set them.
  waiting: Words[];
  stuck: Words[];
  orphaned: string[];
  unreviewed: string[];
  next: string[];
}

export const actionable = (t: Tick): boolean =>
  t.waiting.length > 0 || t.stuck.length > 0 || t.orphaned.length > 0 || t.unreviewed.length > 0 || (t.free > 0 && t.next.length > 0);

export function holdActive(hold: unknown, now: number): boolean {
  if (!hold || typeof hold !== "object") return false;
  const until = (hold as { until?: unknown }).until;
  if (typeof until !== "string" || !until.trim()) return true;
  const at = Date.parse(until);
  return Number.isNaN(at) || at > now;
}

export function inScope(t: TaskRecord, scope: Scope): boolean {
  if (scope.tasks?.length && scope.tasks.includes(t.number)) return true;
  const narrowed = Boolean(scope.tasks?.length || scope.labels?.length || scope.prefixes?.length);
  if (!narrowed) return true;
  if (scope.labels?.length && (t.labels ?? []).some((l) => scope.labels!.includes(l))) return true;
  if (scope.prefixes?.length && scope.prefixes.some((p) => t.title.startsWith(p))) return true;
  return false;
}

function scopeOf(v: unknown): Scope | null {
  if (!v || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  const strings = (x: unknown) => (Array.isArray(x) ? x.filter((y): y is string => typeof y === "string") : undefined);
  const numbers = Array.isArray(o.tasks) ? o.tasks.map((n) => Number(String(n).replace(/^#/, ""))).filter(Number.isSafeInteger) : undefined;
  return { projects: strings(o.projects), labels: strings(o.labels), prefixes: strings(o.prefixes), tasks: numbers };
}

const isHigh = (t: TaskRecord) => t.priority === "high" || t.priority === 1;

// What one tick finds for a conversation; `tasks` are the shared tasks of
// the projects its scope names (none when it has no scope or is on hold).
export function look(q: Session, tasks: readonly { project: string; task: TaskRecord }[], scope: Scope | null, now: number): Tick {
  const mine = sessions.list.filter((s) => s.spawnedBy === q.id && !s.orchestrator && s.state !== "ended");
  const waiting: Words[] = [];
  const stuck: Words[] = [];
  for (const s of mine) {
    const word = stateWord(s);
    const at = (s.stateSince as number | undefined) ?? s.createdAt;
    if (word === "working") {
      if (now - at >= STUCK_MS) stuck.push(words`${titleOf(s)} (working for ${appWords(since(at, now))} without a change)`);
    } else waiting.push(words`${titleOf(s)} (${appWords(`${word}${now - at >= 60_000 ? ` for ${since(at, now)}` : ""}`)})`);
  }
  const free = Math.max(0, Math.min(shareOf(q.id) - runningFor(q.id), schedule.budget.total - runningFor("")));
  const live = sessions.list.filter((s) => s.state !== "ended" && !s.orchestrator);
  const working = (project: string, n: number, role?: string) =>
    live.some((s) => s.task === n && projectOf(s) === project && (!role || s.role === role));
  const orphaned: string[] = [];
  const unreviewed: string[] = [];
  const open: { project: string; task: TaskRecord }[] = [];
  for (const x of tasks) {
    if (scope && !inScope(x.task, scope)) continue;
    const name = `#${x.task.number} ${oneLine(x.task.title, 80)} (${baseName(x.project)})`;
    if (x.task.state === "claimed" && !x.task.running && !working(x.project, x.task.number)) orphaned.push(`${name}: claimed, no live worker`);
    else if (x.task.state === "submitted" && !working(x.project, x.task.number, "reviewer")) unreviewed.push(`${name}: submitted, nobody reviews it`);
    else if (x.task.state === "open") open.push(x);
  }
  open.sort((a, b) => Number(isHigh(b.task)) - Number(isHigh(a.task)) || a.task.number - b.task.number);
  const next = open.slice(0, Math.max(3, free)).map((x) => `#${x.task.number} ${oneLine(x.task.title, 80)} (${baseName(x.project)})${isHigh(x.task) ? ", high" : ""}`);
  return { free, waiting, stuck, orphaned, unreviewed, next };
}

// The tick's line. Task titles are the companion's (no origin); the
// sessions' titles keep theirs, so a title an asking conversation set lends
// its asking to the conversation the tick wakes.
export function tickText(t: Tick, now = new Date()): Words {
  const hm = `${String(now.getHours()).padStart(2, "0")}:${String(now.getMinutes()).padStart(2, "0")}`;
  const lines = [appWords(`Update from Corvex`), appWords(`- **Plan tick** ${hm}: ${t.free} free slot${t.free === 1 ? "" : "s"}.`)];
  if (t.waiting.length) lines.push(words`- Your sessions waiting: ${joinWords(t.waiting, "; ")}.`);
  if (t.stuck.length) lines.push(words`- Possibly stuck: ${joinWords(t.stuck, "; ")}.`);
  if (t.orphaned.length) lines.push(appWords(`- Orphaned: ${t.orphaned.join("; ")}.`));
  if (t.unreviewed.length) lines.push(appWords(`- Unreviewed: ${t.unreviewed.join("; ")}.`));
  if (t.next.length) lines.push(appWords(`- Next open in your plan scope: ${t.next.join("; ")}.`));
  return joinWords(lines, "\n");
}

async function scopedTasks(scope: Scope): Promise<{ project: string; task: TaskRecord }[]> {
  const all = knownProjects();
  const wanted = scope.projects?.length
    ? all.filter((p) => scope.projects!.some((r) => r === p.root || r.toLowerCase() === p.name.toLowerCase()))
    : all.filter((p) => sessions.list.some((s) => !s.orchestrator && projectOf(s) === p.root));
  const out: { project: string; task: TaskRecord }[] = [];
  for (const p of wanted) {
    const got = await invoke("cloud_tasks", p.host ? { cwd: p.root, host: p.host } : { cwd: p.root }).catch(() => null);
    for (const task of got?.tasks ?? []) out.push({ project: p.root, task });
  }
  return out;
}

export function nextTickAt(conversation: string): number | null {
  if (!schedule.budget.on.includes(conversation)) return null;
  const last = schedule.budget.ticks[conversation] ?? 0;
  return last + schedule.budget.tick_minutes * 60_000;
}

// One pass of the pacemaker over the conversations that are due; answers
// the conversations it woke.
export async function pace(now = Date.now()): Promise<string[]> {
  const woke: string[] = [];
  let ran = false;
  for (const id of [...schedule.budget.on]) {
    const q = sessionById(id);
    if (!q?.orchestrator) continue;
    const due = nextTickAt(id);
    if (due === null || due > now) continue;
    // Busy in a turn: the tick waits until it is free.
    if (q.state === "working" || q.state === "starting") continue;
    const hold = schedule.budget.holds[id];
    const held = holdActive(hold, now);
    if (hold && !held) {
      setKey("holds", id, undefined);
    }
    // Marked before the tasks are read: a pass that starts meanwhile (the
    // clock's, or the one a switch turned on asks for) finds it not due.
    setBudget("budget", "ticks", id, now);
    ran = true;
    const scope = held ? null : scopeOf(schedule.budget.scopes[id]);
    const tasks = scope ? await scopedTasks(scope) : [];
    const t = look(q, tasks, scope, now);
    if (actionable(t)) {
      try {
        if (q.state === "ended") await sessionControl()?.restart(q.id, { behind: true });
        await deliver(sessionById(q.id) ?? q, tickText(t, new Date(now)));
        woke.push(id);
      } catch {
        // A conversation that cannot be woken now gets the next tick.
      }
    }
  }
  if (ran) await saveSchedule().catch(() => {});
  return woke;
}
