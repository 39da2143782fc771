// The Source Control view's data: the overview's files in the groups a
// person works through (conflicts, staged, changed, untracked) and the words
// for their states.
import type { GitFile, GitOverview } from "../bridge/commands/git";

export type { GitFile, GitOverview };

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

export function branchLine(o: GitOverview): string {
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
