// The Source Control view's data: the overview's files in the groups a
// person works through (conflicts, staged, changed, untracked) and the words
// for their states.
import type { GitFile, GitOverview, GitRepository } from "../bridge/commands/git";

export type { GitFile, GitOverview, GitRepository };

export interface Groups {
  conflicts: GitFile[];
  staged: GitFile[];
  changed: GitFile[];
  untracked: GitFile[];
}

// A file staged and changed again shows in both groups, as git sees it.
export function groupFiles(files: readonly GitFile[]): Groups {
  const g: Groups = { conflicts: [], staged: [], changed: [], untracked: [] };
  for (const f of files) {
    if (f.conflict) g.conflicts.push(f);
    else if (f.untracked) g.untracked.push(f);
    else {
      if (f.staged) g.staged.push(f);
      if (f.unstaged) g.changed.push(f);
    }
  }
  return g;
}

export type GroupName = keyof Groups;
export type Side = "staged" | "changed";

// The file list as the rows of one virtual list: a head per group with
// files, then its files unless it is folded.
export type Row = { kind: "head"; group: GroupName; count: number } | { kind: "file"; group: GroupName; file: GitFile; side: Side };

const ORDER: GroupName[] = ["conflicts", "staged", "changed", "untracked"];

export function rowsOf(g: Groups, folded: ReadonlySet<GroupName> = new Set()): Row[] {
  const rows: Row[] = [];
  for (const group of ORDER) {
    const files = g[group];
    if (!files.length) continue;
    rows.push({ kind: "head", group, count: files.length });
    if (folded.has(group)) continue;
    const side: Side = group === "staged" ? "staged" : "changed";
    for (const file of files) rows.push({ kind: "file", group, file, side });
  }
  return rows;
}

// Where j/k (or the arrows) land when they ask for row `to` from `from`:
// the nearest file row that way, or `from` where there is none.
export function fileRowToward(rows: readonly Row[], from: number, to: number): number {
  const step = to >= from ? 1 : -1;
  for (let i = to; i >= 0 && i < rows.length; i += step) if (rows[i]!.kind === "file") return i;
  return from;
}

const WORD: Record<string, string> = { M: "modified", A: "added", D: "deleted", R: "renamed", C: "copied", T: "type changed", U: "conflict", "?": "untracked" };

// The letter and word for one side ("staged" reads x, "changed" reads y).
export function stateOf(f: GitFile, side: "staged" | "changed"): { letter: string; word: string } {
  const letter = f.untracked ? "?" : f.conflict ? "U" : side === "staged" ? f.x : f.y;
  return { letter: letter === "." ? "" : letter, word: WORD[letter] ?? "changed" };
}

export function branchLine(o: GitRepository): string {
  const head = o.branch.head ?? "(detached)";
  if (!o.branch.upstream) return `${head} · not published`;
  const parts = [`${head} → ${o.branch.upstream}`];
  if (o.branch.ahead) parts.push(`${o.branch.ahead} to push`);
  if (o.branch.behind) parts.push(`${o.branch.behind} to pull`);
  if (!o.branch.ahead && !o.branch.behind) parts.push("up to date");
  return parts.join(" · ");
}

// What discarding the chosen files sends: tracked paths apart from untracked ones.
export function discardArgs(files: readonly GitFile[]): { paths: string[]; untracked: string[] } {
  return {
    paths: files.filter((f) => !f.untracked).map((f) => f.path),
    untracked: files.filter((f) => f.untracked).map((f) => f.path),
  };
}

export function ago(at: number, now = Date.now()): string {
  const s = Math.max(0, Math.round((now - at) / 1000));
  if (s < 60) return "just now";
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ago`;
  return `${Math.floor(s / 86400)} d ago`;
}

// What to do when a forge's client refused for want of a sign-in: the
// client's own words stay, and this says how to sign in.
export function signInHint(kind: string | null, failure: string): string | null {
  if (!/auth login|not logged|401|unauthori[sz]ed|authenticat|no token|credentials/i.test(failure)) return null;
  const how: Record<string, string> = {
    github: 'Sign in with "gh auth login" in a terminal, then try again.',
    gitlab: 'Sign in with "glab auth login" in a terminal, then try again.',
  };
  return how[kind ?? ""] ?? "Give git a sign-in for this forge (its credential helper or a token), then try again.";
}

// A push refused because the branch follows a branch of another name: the
// native side answers "UPSTREAM_DIFFERS:" with the upstream as remote/branch.
// Remote names hold no "/", so the first one splits them.
export function upstreamDiffers(failure: string): { remote: string; branch: string } | null {
  const m = /^UPSTREAM_DIFFERS:([^/\s]+)\/(\S.*)$/.exec(failure.trim());
  return m ? { remote: m[1]!, branch: m[2]! } : null;
}

// A change trace note as a person reads it. The companion writes it; a note
// that is a JSON object becomes labelled fields (nested objects as groups,
// lists as lists, times as dates), any other note its own text.
export type TraceValue =
  | { kind: "text"; text: string }
  | { kind: "list"; items: TraceValue[] }
  | { kind: "group"; fields: TraceField[] };
export interface TraceField {
  label: string;
  value: TraceValue;
}

const MAX_DEPTH = 6;

export function traceLabel(key: string): string {
  const words = key
    .replace(/([a-z0-9])([A-Z])/g, "$1 $2")
    .replace(/[_\-.]+/g, " ")
    .trim()
    .toLowerCase();
  return words ? words[0]!.toUpperCase() + words.slice(1) : key;
}

// ISO times and millisecond or second stamps under a key that names a time.
function timeText(key: string, v: string | number): string | null {
  const timeKey = /(^|_)(at|time|ts|date|when)$/i.test(key) || /[a-z](At|Time|Date)$/.test(key);
  let ms: number | null = null;
  if (typeof v === "number" && timeKey && Number.isFinite(v) && v > 0) ms = v < 1e11 ? v * 1000 : v;
  else if (typeof v === "string" && /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}/.test(v)) ms = Date.parse(v);
  if (ms === null || !Number.isFinite(ms)) return null;
  return new Date(ms).toISOString().replace("T", " ").replace(/\.\d+Z$|Z$/, " UTC");
}

function valueOf(key: string, v: unknown, depth: number): TraceValue {
  if (v === null || v === undefined) return { kind: "text", text: "—" };
  if (typeof v === "boolean") return { kind: "text", text: v ? "yes" : "no" };
  if (typeof v === "number") return { kind: "text", text: timeText(key, v) ?? v.toLocaleString("en-US") };
  if (typeof v === "string") return { kind: "text", text: timeText(key, v) ?? v };
  if (depth >= MAX_DEPTH) return { kind: "text", text: JSON.stringify(v) };
  if (Array.isArray(v)) return { kind: "list", items: v.map((x) => valueOf(key, x, depth + 1)) };
  return { kind: "group", fields: fieldsOf(v as Record<string, unknown>, depth + 1) };
}

function fieldsOf(o: Record<string, unknown>, depth: number): TraceField[] {
  return Object.entries(o).map(([k, v]) => ({ label: traceLabel(k), value: valueOf(k, v, depth) }));
}

export function traceView(note: string): TraceValue {
  const text = note.trim();
  if (text.startsWith("{")) {
    try {
      const doc: unknown = JSON.parse(text);
      if (doc && typeof doc === "object" && !Array.isArray(doc)) return { kind: "group", fields: fieldsOf(doc as Record<string, unknown>, 0) };
    } catch {
      // Not JSON after all: shown as its text.
    }
  }
  return { kind: "text", text };
}
