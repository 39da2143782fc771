// The Landing queue as a person reads it: each change's state in plain
// words, the queue in line order, and a project's day.
import type { LandState, LandingEntry, LandingProject } from "../bridge/commands/landing";

export const STATE_WORD: Record<LandState, string> = {
  waiting: "queued",
  checking: "testing",
  landing: "landing",
  landed: "landed",
  refused: "failed",
  reverted: "reverted",
};

export function stateTone(s: LandState): "ok" | "bad" | "busy" | "quiet" {
  if (s === "landed") return "ok";
  if (s === "refused" || s === "reverted") return "bad";
  if (s === "checking" || s === "landing") return "busy";
  return "quiet";
}

// Changes in line first (by position), then the rest in the order given.
export function inLine(queue: readonly LandingEntry[]): LandingEntry[] {
  const placed = queue.filter((e) => e.position !== null).sort((a, b) => a.position! - b.position!);
  return [...placed, ...queue.filter((e) => e.position === null)];
}

export function dayLine(p: LandingProject): string {
  const t = p.today;
  const parts = [`${t.landed} landed`];
  if (t.refused) parts.push(`${t.refused} failed`);
  if (t.reverted) parts.push(`${t.reverted} reverted`);
  return `Today: ${parts.join(", ")}`;
}

// Where a change stands, in one sentence.
export function whereLine(e: { state: LandState; position: number | null; reason: string | null; since: string | null }): string {
  const word = STATE_WORD[e.state];
  const at = e.position !== null && (e.state === "waiting" || e.state === "checking") ? `, number ${e.position + 1} in line` : "";
  const why = e.reason ? `: ${e.reason}` : "";
  const ended = e.state === "landed" || e.state === "refused" || e.state === "reverted";
  const since = e.since ? (ended ? ` at ${when(e.since)}` : ` (since ${when(e.since)})`) : "";
  return `${word[0]!.toUpperCase()}${word.slice(1)}${at}${since}${why}`;
}

export type { Where } from "../state/lands";
import type { Where } from "../state/lands";

// Where one change stands in a status: its queue entry, else its landing;
// `project` narrows it when the same number is in several projects.
export function locate(status: { projects: readonly LandingProject[] } | null, number: number, project?: string | null): Where | null {
  if (!status) return null;
  for (const p of status.projects) {
    if (project && p.name.toLowerCase() !== project.toLowerCase()) continue;
    const e = p.queue.find((x) => x.number === number);
    if (e) return { project: p.name, state: e.state, position: e.state === "waiting" || e.state === "checking" ? e.position : null, reason: e.reason, since: e.since, title: e.title };
    const l = p.landed.find((x) => x.number === number);
    if (l) return { project: p.name, state: "landed", position: null, reason: null, since: l.at };
  }
  return null;
}

// A change followed to its end: landed, failed or reverted.
export const settled = (s: LandState) => s === "landed" || s === "refused" || s === "reverted";


// A time from the status as a person reads it: the clock time today, the
// day and time before; a text that is no time stays as it is.
export function when(text: string | null | undefined, now = new Date()): string {
  if (!text) return "";
  if (!/^\d{4}-\d{2}-\d{2}T/.test(text)) return text;
  const t = new Date(text);
  if (Number.isNaN(t.getTime())) return text;
  const pad = (n: number) => String(n).padStart(2, "0");
  const clock = `${pad(t.getHours())}:${pad(t.getMinutes())}`;
  const sameDay = t.getFullYear() === now.getFullYear() && t.getMonth() === now.getMonth() && t.getDate() === now.getDate();
  return sameDay ? clock : `${t.getFullYear()}-${pad(t.getMonth() + 1)}-${pad(t.getDate())} ${clock}`;
}
