// The pull-request view's data: one line per request's state, who owns its
// branch, the poll's records in words, and a patch's lines by kind.
import type { Mr, Under } from "../bridge/commands/forges";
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
  // The poller's refusal of an over-cap request already says the size.
  const sizeRefused = !!mr.merge_refused && /over the cap/.test(mr.merge_refused);
  if (mr.size?.over && !mr.size.override_label && !sizeRefused) out.push(`${mr.size.lines} changed lines, over the cap of ${mr.size.cap}`);
  if (mr.merge_refused) out.push(mr.merge_refused);
  return out;
}

// The session that works on the request's branch and reads messages (a
// terminal takes none); none when no such session says so (the person then
// picks one).
export function ownerOf(mr: Mr, sessions: readonly Session[]): Session | undefined {
  return sessions.find((s) => s.branch === mr.branch && s.kind !== "terminal");
}

const live = (s: Session) => s.state !== "ended" && s.state !== "failed";

// The sessions of the project at `cwd` (and `host`), each with the branch its
// folder has checked out now, asked of `branchOf`: a session's branch moves
// with every checkout, so it is never taken from what was known at its start.
export async function withBranches(
  cwd: string,
  host: string | undefined,
  sessions: readonly Session[],
  branchOf: (s: Session) => Promise<string | null>,
): Promise<Session[]> {
  const here = sessions.filter((s) => live(s) && (s.host ?? "") === (host ?? ""));
  const inProject = here.filter((s) => s.projectRoot === cwd || s.cwd === cwd || s.cwd.startsWith(`${cwd}/`));
  const asked = await Promise.all(
    inProject.map(async (s) => {
      const branch = await branchOf(s).catch(() => null);
      return branch ? { ...s, branch } : { ...s, branch: undefined };
    }),
  );
  return asked;
}

// What is wrong with a poll, as a sentence, and what to do about it: a client
// that is missing or not signed in is said plainly, with the command that
// mends it.
export function pollProblem(reason: string): { text: string; hint: string | null } {
  const sentence = (t: string) => {
    const s = t.trim();
    if (!s) return "The forge did not answer.";
    // A client's name stays as it is typed.
    const head = /^(gh|glab|tea)\b/.test(s) ? s : `${s[0]!.toUpperCase()}${s.slice(1)}`;
    return /[.!?]$/.test(head) ? head : `${head}.`;
  };
  const client = /^(gh|glab|tea)\b/.exec(reason)?.[1];
  const onHost = / on the host\b/.test(reason);
  const where = onHost ? " on the host" : " in a terminal";
  const names: Record<string, string> = { gh: "GitHub CLI (gh)", glab: "GitLab CLI (glab)", tea: "Gitea CLI (tea)" };
  const login: Record<string, string> = { gh: "gh auth login", glab: "glab auth login", tea: "tea login add" };
  if (client && / is not logged in/.test(reason))
    return { text: sentence(reason), hint: `Sign in with "${login[client]}"${where}, then poll again.` };
  if (client && / is not installed/.test(reason))
    return { text: sentence(reason), hint: `Install the ${names[client]}${onHost ? " on the host" : ""} and sign in with "${login[client]}", then poll again.` };
  return { text: sentence(reason), hint: null };
}

// The self-check shots a note names: GitLab upload links
// ("/uploads/<32 hex>/<name>.png"), each once, in the note's order. Only
// names of the form the native side fetches are taken.
export function shotsOf(body: string): { secret: string; file: string }[] {
  const out: { secret: string; file: string }[] = [];
  const seen = new Set<string>();
  for (const m of body.matchAll(/\/uploads\/([0-9a-f]{32})\/([A-Za-z0-9][A-Za-z0-9._-]{0,119})\.png(?![A-Za-z0-9._-])/g)) {
    const key = `${m[1]}/${m[2]}`;
    if (seen.has(key)) continue;
    seen.add(key);
    out.push({ secret: m[1]!, file: `${m[2]}.png` });
  }
  return out;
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

const stop = (t: unknown) => {
  const s = String(t).trim();
  return /[.!?]$/.test(s) ? s : `${s}.`;
};

// The records of one poll in words, newest last.
export function recordsOf(answer: PollAnswer, at: number): PollRecord[] {
  if (!answer.ok) return [];
  const out: PollRecord[] = [];
  for (const r of answer.merged) out.push({ at, kind: "merged", text: `Merged ${r.ref} ${r.title}${r.size_override ? ` (over the size cap: ${String(r.size_override)} lines, labelled large-change)` : ""}.` });
  for (const r of answer.refused) out.push({ at, kind: "refused", text: `Did not merge ${r.ref} ${r.title}: ${stop(r.reason)}` });
  for (const r of answer.size_refused) out.push({ at, kind: "size_refused", text: `Did not merge ${r.ref} ${r.title}: ${stop(r.reason)}` });
  for (const r of answer.updated) out.push({ at, kind: "updated", text: `Brought ${r.ref} up to date with ${String(r.target)}${Array.isArray(r.resolved) && r.resolved.length ? `, resolving ${r.resolved.join(", ")}` : ""}.` });
  for (const r of answer.update_conflicts) out.push({ at, kind: "update_conflicts", text: `Could not bring ${r.ref} up to date: conflicts in ${Array.isArray(r.files) ? r.files.join(", ") : "its files"}.` });
  for (const r of answer.update_failed) out.push({ at, kind: "update_failed", text: `Bringing ${r.ref} up to date failed: ${stop(r.reason)}` });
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

// A size in a few words: the cap is named only when it matters.
export function sizeWords(size: NonNullable<Mr["size"]>): { text: string; over: boolean } {
  const over = !!size.over && !size.override_label;
  const lines = `${size.lines} line${size.lines === 1 ? "" : "s"}`;
  if (size.over && size.override_label) return { text: `${lines}, labelled large-change`, over: false };
  return { text: over ? `${lines}, over the cap of ${size.cap}` : lines, over };
}

// A count of things in words: "1 file", "3 files".
export const count = (n: number, one: string, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;

// A native fragment ("not accepted yet") as a sentence after a lead.
export function sentence(lead: string, fragment: string): string {
  const f = fragment.trim().replace(/[.]$/, "");
  return `${lead}${f}.`;
}

// The stack under a request, bottom first and the request itself last: each
// step down is the first open request its target branch comes from. A loop,
// a stack that cannot be told, or more than 20 requests give a sentence
// instead, and nothing is merged.
export async function stackOrder(top: Mr, underOf: (mr: Mr) => Promise<Under>): Promise<{ order: Mr[] } | { refused: string }> {
  const order: Mr[] = [top];
  const seen = new Set([top.number]);
  for (let cur = top; ; ) {
    const u = await underOf(cur);
    if (u.state === "base" || u.state === "none") return { order };
    if (u.state === "loop") return { refused: `The requests under ${top.ref} merge into each other in a loop: merge them by hand.` };
    if (u.state === "unknown") return { refused: `Can't tell what lies under ${cur.ref}: ${u.reason}.` };
    const next = u.prs[0];
    if (!next) return { order };
    if (seen.has(next.number)) return { refused: `The requests under ${top.ref} merge into each other in a loop: merge them by hand.` };
    if (order.length >= 20) return { refused: `More than 20 requests are stacked under ${top.ref}: merge them by hand.` };
    seen.add(next.number);
    order.unshift(next);
    cur = next;
  }
}

// What the stack under a request says about merging it now; the merge
// itself refuses the same, so the view holds the button back first.
export function underBlock(ref: string, under: Under): string | null {
  if (under.state === "open" && under.prs[0]) return `merge ${under.prs[0].ref} first: ${ref} is stacked on it and would merge into ${under.prs[0].branch}`;
  if (under.state === "unknown") return `can't tell whether a pull request under it is still open (${under.reason})`;
  return null;
}

// The sessions a failed job may be handed to when none works on its branch:
// live ones at the same place that read messages, those of the project first.
export function handCandidates(cwd: string, host: string | undefined, sessions: readonly Session[]): Session[] {
  const here = sessions.filter((s) => live(s) && s.kind !== "terminal" && (s.host ?? "") === (host ?? ""));
  const rank = (s: Session) => (s.projectRoot === cwd || s.cwd === cwd || s.cwd.startsWith(`${cwd}/`) ? 0 : 1);
  return here.map((s, i) => ({ s, i })).sort((a, b) => rank(a.s) - rank(b.s) || a.i - b.i).map((x) => x.s);
}
