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
  const since = e.since ? ` (since ${e.since})` : "";
  return `${word[0]!.toUpperCase()}${word.slice(1)}${at}${since}${why}`;
}
