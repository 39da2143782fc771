// What the turn review shows, as plain data: the kind of each side of a
// file, the words for a change, which file comes next, and the message that
// tells an agent what the person took back.
import type { FileChange, FileView, ReviewTurn, Side } from "../bridge/commands/review";

export type { FileChange, FileView, ReviewTurn, Side };

export type SideKind = "absent" | "text" | "binary" | "too_large";

export function sideKind(side: Side): SideKind {
  if (side === null) return "absent";
  if ("text" in side) return "text";
  if ("binary" in side) return "binary";
  return "too_large";
}

export function sideText(side: Side): string {
  return side !== null && "text" in side ? side.text : "";
}

// Whether the view can show a line diff, or else why not (a whole sentence).
export function diffable(view: FileView): { ok: true } | { ok: false; why: string } {
  if (view.hidden) return { ok: false, why: view.hidden };
  const kinds = [sideKind(view.before), sideKind(view.after)];
  if (kinds.includes("too_large")) return { ok: false, why: "This file is too large to show here (over 2 MB)." };
  if (kinds.includes("binary")) return { ok: false, why: "This is a binary file; it can be accepted or rejected as a whole." };
  return { ok: true };
}

const STATUS: Record<string, string> = { A: "added", D: "deleted", M: "changed", T: "type changed", C: "copied", R: "renamed" };

export function statusWord(status: string): string {
  return STATUS[status] ?? "changed";
}

export type Decision = { state: "accepted" } | { state: "rejected"; token: string };

export const decisionKey = (turn: number, path: string) => `${turn}\u0000${path}`;

// The file to show after one was decided: the next undecided one after it,
// else the first undecided one, else none.
export function nextUndecided(
  files: readonly FileChange[],
  decided: (path: string) => boolean,
  after: string | undefined,
): string | undefined {
  const at = after === undefined ? -1 : files.findIndex((f) => f.path === after);
  const order = [...files.slice(at + 1), ...files.slice(0, at + 1)];
  return order.find((f) => f.own && !decided(f.path))?.path;
}

// Only the agent's own changes can be taken back; the rest are shown for context.
export function rejectable(change: FileChange): boolean {
  return change.own && !change.special;
}

// The message that tells the agent which files were put back, so that it
// does not make the same change again.
export function rejectionMessage(paths: readonly string[], turn: number): string {
  const list = paths.map((p) => `- ${p}`).join("\n");
  const what = paths.length === 1 ? "this file" : "these files";
  return (
    `I rejected your changes to ${what} from turn ${turn}; each is back as it was before that turn:\n${list}\n` +
    `Do not make these changes again. If you think one is needed, ask me first.`
  );
}

export function turnLabel(turn: ReviewTurn): string {
  if (turn.end === null) return `Turn ${turn.n} (running)`;
  return `Turn ${turn.n}`;
}

export function turnCounts(turn: ReviewTurn): string {
  if (turn.files === null) return "";
  const files = `${turn.files} file${turn.files === 1 ? "" : "s"}`;
  const outside = turn.outside ? `, ${turn.outside} outside` : "";
  return `${files} +${turn.add ?? 0} −${turn.del ?? 0}${outside}`;
}
