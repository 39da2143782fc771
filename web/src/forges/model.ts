// The pull-request view's data: one line per request's state, who owns its
// branch, the poll's records in words, and a patch's lines by kind.
import type { Mr } from "../bridge/commands/forges";
import type { PollAnswer } from "../bridge/commands/cloudCommands";
import type { Session } from "../state/sessions";

export type { Mr, PollAnswer };

export type Tone = "ok" | "bad" | "busy" | "quiet";

// The request's pipeline in a word and a tone.
export function pipelineState(mr: Mr): { text: string; tone: Tone } {
  const p = mr.pipeline;
  if (!p) return { text: "no pipeline", tone: "quiet" };
  if (p.status === "success") return { text: "green", tone: "ok" };
  if (/fail|error|cancel/i.test(p.status)) return { text: p.status, tone: "bad" };
  return { text: p.status, tone: "busy" };
}

// What stands between the request and a merge, in the order a person fixes it.
export function blockers(mr: Mr): string[] {
  const out: string[] = [];
  if (mr.draft) out.push("draft");
  if (mr.conflicts) out.push("conflicts with its target");
  if (mr.update_conflict?.length) out.push(`bringing it up to date met conflicts in ${mr.update_conflict.join(", ")}`);
  if (mr.update_failed) out.push(`bringing it up to date failed: ${mr.update_failed}`);
  if (mr.size?.over && !mr.size.override_label) out.push(`${mr.size.lines} changed lines, over the cap of ${mr.size.cap}`);
  if (mr.merge_refused) out.push(mr.merge_refused);
  return out;
}

// The session whose worktree works on the request's branch; none when no
// session says so (the person then picks one).
export function ownerOf(mr: Mr, sessions: readonly Session[]): Session | undefined {
  return sessions.find((s) => s.branch === mr.branch && s.kind !== "terminal") ?? sessions.find((s) => s.branch === mr.branch);
}

// A failed job handed to the agent as a message it can act on.
export function jobMessage(mr: Mr, job: { name?: string; log?: string }): string {
  const log = (job.log ?? "").split("\n").slice(-80).join("\n");
  return `The pipeline of ${mr.ref} (${mr.title}) failed in job "${job.name ?? "?"}" on ${mr.sha.slice(0, 10)}. Its log ends with:\n\n${"```"}\n${log}\n${"```"}\n\nFind the cause, fix it on ${mr.branch} and push.`;
}

export interface PollRecord {
  at: number;
  kind: "merged" | "refused" | "size_refused" | "updated" | "update_conflicts" | "update_failed";
  text: string;
}

// The records of one poll in words, newest last.
export function recordsOf(answer: PollAnswer, at: number): PollRecord[] {
  if (!answer.ok) return [];
  const out: PollRecord[] = [];
  for (const r of answer.merged) out.push({ at, kind: "merged", text: `Merged ${r.ref} ${r.title}${r.size_override ? ` (over the size cap: ${String(r.size_override)} lines, labelled large-change)` : ""}.` });
  for (const r of answer.refused) out.push({ at, kind: "refused", text: `Did not merge ${r.ref} ${r.title}: ${String(r.reason)}` });
  for (const r of answer.size_refused) out.push({ at, kind: "size_refused", text: `Did not merge ${r.ref} ${r.title}: ${String(r.reason)}` });
  for (const r of answer.updated) out.push({ at, kind: "updated", text: `Brought ${r.ref} up to date with ${String(r.target)}${Array.isArray(r.resolved) && r.resolved.length ? `, resolving ${r.resolved.join(", ")}` : ""}.` });
  for (const r of answer.update_conflicts) out.push({ at, kind: "update_conflicts", text: `Could not bring ${r.ref} up to date: conflicts in ${Array.isArray(r.files) ? r.files.join(", ") : "its files"}.` });
  for (const r of answer.update_failed) out.push({ at, kind: "update_failed", text: `Bringing ${r.ref} up to date failed: ${String(r.reason)}` });
  return out;
}

export type PatchLine = { kind: "add" | "del" | "hunk" | "ctx"; text: string };

export function patchLines(diff: string): PatchLine[] {
  const lines = diff.endsWith("\n") ? diff.slice(0, -1).split("\n") : diff.split("\n");
  return lines.map((text) => ({
    kind: text.startsWith("@@") ? "hunk" : text.startsWith("+") ? "add" : text.startsWith("-") ? "del" : "ctx",
    text,
  }));
}
