// Moves to a host and back, and the checkouts host sync follows: the plain
// parts (which folders go where, what a preflight says to the person, the
// followed list kept in the page's storage).
import type { Preflight, SyncTarget } from "../bridge/commands/moves";

// Host folders must lie under ~/src (the host side refuses anything else).
export function hostFolderFor(top: string): string {
  const name = top.replace(/\/+$/, "").split("/").pop() || "work";
  return `~/src/${name}`;
}

// The distinct git tops of the given answers, in first-seen order.
export function distinctTops(tops: (string | null)[]): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const t of tops) {
    if (t && !seen.has(t)) {
      seen.add(t);
      out.push(t);
    }
  }
  return out;
}

// What the person reads before anything moves: the blocker first, then the
// secret-like files, then what goes over.
export function preflightLines(p: Preflight): { blocked: string | null; lines: string[] } {
  const lines: string[] = [];
  if (p.secrets.length) lines.push(`Files that look like secrets: ${p.secrets.join(", ")}`);
  if (!p.repo) lines.push("Not a git repository.");
  if (p.same) lines.push("The host already has the same work.");
  if (p.changed_total) {
    const files = `${p.changed_total} uncommitted file${p.changed_total === 1 ? "" : "s"}`;
    lines.push(p.blocked ? `${files}; nothing moves while it is blocked.` : `${files} ${p.changed_total === 1 ? "goes" : "go"} over exactly.`);
  }
  if (p.behind) lines.push("The host's checkout is behind: this computer's commits are pushed first.");
  if (p.stays.length) lines.push(`Stay here: ${p.stays.join(", ")}`);
  lines.push(`To ${p.rcwd}${p.branch ? ` on ${p.branch}` : ""}.`);
  return { blocked: p.blocked, lines };
}

const KEY = "corvex.hosts.follow";

export function followed(storage: Pick<Storage, "getItem"> = localStorage): SyncTarget[] {
  try {
    const v: unknown = JSON.parse(storage.getItem(KEY) ?? "[]");
    if (!Array.isArray(v)) return [];
    return v.filter(
      (t): t is SyncTarget =>
        !!t && typeof t === "object" && ["alias", "label", "root", "remote_root"].every((k) => typeof (t as Record<string, unknown>)[k] === "string"),
    );
  } catch {
    return [];
  }
}

export function follow(list: SyncTarget[], t: SyncTarget): SyncTarget[] {
  return [...list.filter((x) => !(x.alias === t.alias && x.root === t.root)), t];
}

export function unfollow(list: SyncTarget[], alias: string, root: string): SyncTarget[] {
  return list.filter((x) => !(x.alias === alias && x.root === root));
}

export function saveFollowed(list: SyncTarget[], storage: Pick<Storage, "setItem"> = localStorage): void {
  storage.setItem(KEY, JSON.stringify(list));
}

// The move button's words for how many folders (and the sessions in them) can go.
export function moveLabel(n: number, sessions = 0): string {
  if (n === 0) return "Nothing can move yet";
  const with_ = sessions ? ` with ${sessions} session${sessions === 1 ? "" : "s"}` : "";
  return `Move ${n} folder${n === 1 ? "" : "s"}${with_}`;
}
