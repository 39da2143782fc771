// What the companion and the transcript say about a session beside its
// conversation, read into rows the side panel shows: the activity replay,
// the session's statistics, the files it touched and the turn each belongs
// to. Plain TypeScript, no DOM.
import type { ReviewTurn } from "../bridge/commands/review";
import type { HandoverGit } from "../bridge/commands/sessionData";
import { firstChars } from "../state/text";

export type { HandoverGit };

// The kinds of activity the companion records, in the order people read them.
export const ACTIVITY_KINDS: readonly [string, string][] = [
  ["user_message", "Messages"],
  ["agent_message", "Answers"],
  ["tool_call", "Tool calls"],
  ["file_read", "Reads"],
  ["file_write", "Writes"],
  ["shell", "Shell"],
  ["permission", "Permissions"],
  ["turn_start", "Turn starts"],
  ["turn_end", "Turn ends"],
  ["error", "Errors"],
];

export interface ActivityRow {
  kind: string;
  when: string; // as the companion wrote it; empty when it gave none
  text: string;
}

export type Activity =
  | { ok: true; rows: ActivityRow[]; total: number | null; truncated: boolean; filtered: boolean; host?: string }
  | { ok: false; error: string };

function obj(v: unknown): Record<string, unknown> | undefined {
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : undefined;
}

const str = (v: unknown) => (typeof v === "string" ? v : undefined);

// The words that say what one event was; the companion's events are passed
// on unchanged, so the usual members are tried in turn.
function eventText(e: Record<string, unknown>): string {
  for (const k of ["summary", "text", "message", "command", "path", "file", "tool", "name", "title", "reason"]) {
    const v = e[k];
    if (typeof v === "string" && v.trim()) {
      const tool = k !== "tool" && k !== "name" ? (str(e.tool) ?? str(e.name)) : undefined;
      return tool && tool !== v ? `${tool}: ${v}` : v;
    }
  }
  const rest = Object.fromEntries(Object.entries(e).filter(([k]) => !["type", "kind", "ts", "time", "at", "timestamp", "session"].includes(k)));
  return Object.keys(rest).length ? JSON.stringify(rest) : "";
}

export function activityOf(answer: unknown): Activity {
  const a = obj(answer);
  if (!a) return { ok: false, error: "Corvex gave no activity document." };
  if (a.ok !== true) return { ok: false, error: str(a.error) || "Corvex could not list this session's activity." };
  const rows: ActivityRow[] = [];
  for (const raw of Array.isArray(a.events) ? a.events : []) {
    const e = obj(raw);
    if (!e) continue;
    rows.push({
      kind: str(e.type) ?? str(e.kind) ?? "event",
      when: str(e.ts) ?? str(e.time) ?? str(e.at) ?? str(e.timestamp) ?? "",
      text: firstChars(eventText(e), 400),
    });
  }
  return {
    ok: true,
    rows,
    total: typeof a.total === "number" ? a.total : null,
    truncated: a.truncated === true,
    filtered: a.filtered !== false,
    ...(typeof a.host === "string" ? { host: a.host } : {}),
  };
}

// A moment the person picked (a local date and time from the form) as the
// companion takes it: UTC with seconds and a final "Z". Nothing when empty
// or not a time.
export function sinceOf(local: string): string | undefined {
  if (!local.trim()) return undefined;
  const t = new Date(local);
  if (Number.isNaN(t.getTime())) return undefined;
  return t.toISOString().replace(/\.\d{3}Z$/, "Z");
}

export type Metrics = { ok: true; via: string; rows: [string, string][] } | { ok: false; why: string };

// The companion's statistics document as label and value rows: numbers and
// texts as they are, nested objects one level down ("tokens · input").
export function metricsOf(answer: unknown): Metrics {
  const a = obj(answer);
  if (!a) return { ok: false, why: "Corvex gave no statistics for this session." };
  if (a.state !== "ok") return { ok: false, why: str(a.why) || "Corvex gave no statistics for this session." };
  const doc = obj(a.doc) ?? {};
  const rows: [string, string][] = [];
  const label = (k: string) => k.replace(/_/g, " ");
  const value = (v: unknown): string | undefined => {
    if (typeof v === "number") return Number.isInteger(v) ? v.toLocaleString("en-US") : String(Math.round(v * 1000) / 1000);
    if (typeof v === "string") return v;
    if (typeof v === "boolean") return v ? "yes" : "no";
    return undefined;
  };
  for (const [k, v] of Object.entries(doc)) {
    if (k === "kind" || k === "contract" || k === "session") continue;
    const plain = value(v);
    if (plain !== undefined) rows.push([label(k), plain]);
    else if (obj(v)) {
      for (const [k2, v2] of Object.entries(obj(v)!)) {
        const inner = value(v2);
        if (inner !== undefined) rows.push([`${label(k)} · ${label(k2)}`, inner]);
      }
    }
    if (rows.length >= 40) break;
  }
  return { ok: true, via: str(a.via) ?? "", rows };
}

export interface Touched {
  path: string;
  ts: string;
}

// The touched files of one conversation from a `touched_files` answer.
export function touchedOf(answer: unknown, key: string): Touched[] {
  if (!Array.isArray(answer)) return [];
  for (const pair of answer) {
    if (!Array.isArray(pair) || pair[0] !== key || !Array.isArray(pair[1])) continue;
    const out: Touched[] = [];
    for (const t of pair[1]) {
      const o = obj(t);
      if (o && typeof o.path === "string") out.push({ path: o.path, ts: str(o.ts) ?? "" });
    }
    return out;
  }
  return [];
}

// A path as the review names it: relative to the worktree's top folder.
export function underRoot(path: string, root: string): string {
  const top = root.replace(/\/+$/, "");
  return top && path.startsWith(`${top}/`) ? path.slice(top.length + 1) : path;
}

// The review turn a touched file belongs to: the turn that was open at the
// moment of the touch; else the latest turn whose touched files name it.
export function turnOfTouch(turns: readonly ReviewTurn[], t: Touched, root = ""): number | undefined {
  const at = Date.parse(t.ts);
  if (!Number.isNaN(at)) {
    for (let i = turns.length - 1; i >= 0; i--) {
      const turn = turns[i]!;
      if (turn.started <= at && (turn.ended === null || at <= turn.ended)) return turn.n;
    }
  }
  const rel = underRoot(t.path, root);
  for (let i = turns.length - 1; i >= 0; i--) {
    const turn = turns[i]!;
    if (turn.touched.some((p) => p === t.path || p === rel)) return turn.n;
  }
  return undefined;
}

export const HANDOVER_MAX = 4000;

// A hand-over record as the companion keeps it: the session, the person's
// note and the worktree's facts. The native side takes at most 4,000
// characters, so the patch goes first and then files from the end, and the
// record says what it left out.
export function handoverRecord(input: { id: string; session: string; title: string; note: string; at: string; git: HandoverGit }): string {
  const g = input.git;
  const files = g.files.slice();
  let patch: string | null = g.patch || null;
  const make = () =>
    JSON.stringify({
      v: "cloud.handover/1",
      id: input.id,
      session: input.session,
      title: input.title,
      at: input.at,
      note: input.note,
      root: g.root,
      branch: g.branch,
      base: g.base,
      head: g.head,
      uncommitted: g.uncommitted,
      files,
      ...(g.files.length > files.length ? { files_left_out: g.files.length - files.length } : {}),
      ...(patch !== null ? { patch, patch_cut: g.patch_cut } : {}),
    });
  let text = make();
  const size = (t: string) => [...t].length;
  if (size(text) > HANDOVER_MAX) {
    patch = null;
    text = make();
  }
  while (size(text) > HANDOVER_MAX && files.length) {
    files.pop();
    text = make();
  }
  return text;
}

// An id the record check takes: letters, digits and dashes, at most 64.
export function handoverId(now: Date, random: () => number = Math.random): string {
  const stamp = now.toISOString().replace(/[^0-9]/g, "").slice(0, 14);
  return `ho-${stamp}-${Math.floor(random() * 36 ** 6).toString(36).padStart(6, "0")}`;
}

// The notable tool results of a transcript as the panel lists them: newest
// first, the size in words a person reads, the call's argument as its one line.
export interface ToolResultRow {
  id: string;
  tool: string;
  arg: string;
  summary: string;
  size: string;
  failed: boolean;
  archive: string | null;
  when: string;
}

export function sizeOf(chars: number): string {
  if (chars < 1000) return `${chars} characters`;
  if (chars < 10_000) return `${(chars / 1000).toFixed(1)}k characters`;
  const k = Math.round(chars / 1000);
  if (k < 1000) return `${k}k characters`;
  return `${(chars / 1_000_000).toFixed(1)}M characters`;
}

export function toolResultRows(answer: unknown): ToolResultRow[] {
  if (!Array.isArray(answer)) return [];
  const rows: ToolResultRow[] = [];
  for (const h of answer as Record<string, unknown>[]) {
    if (!h || typeof h !== "object" || typeof h.id !== "string") continue;
    rows.push({
      id: h.id,
      tool: typeof h.tool === "string" && h.tool ? h.tool : "Tool",
      arg: typeof h.arg === "string" ? h.arg.split("\n")[0]! : "",
      summary: typeof h.summary === "string" ? h.summary : "",
      size: typeof h.size === "number" ? sizeOf(h.size) : "",
      failed: h.error === true,
      archive: typeof h.archive === "string" && h.archive ? h.archive : null,
      when: typeof h.ts === "string" ? h.ts : "",
    });
  }
  return rows.reverse();
}
