// What an ACP agent's permission request says it will do, and how its
// options are drawn. The request often carries no input of its own: its
// kind, its locations and its content (and those of the tool call it is
// about, announced earlier) are what there is to judge, so the card draws
// them; with none of them it says so. An option is labelled by its kind,
// which decides what the agent does with it, never by the name the agent
// gave it, which may say the opposite.
import type { PermOption } from "../bridge";
import { type Row, valueText } from "../state/callRows";
import type { Said } from "../state/conversation";

export const UNSAID = "The agent did not say what this runs: it gave no kind, no file, no content and no input.";

function objectOf(v: unknown): Record<string, unknown> | undefined {
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : undefined;
}

export function saysNothing(s: Said | undefined, input: unknown): boolean {
  const o = objectOf(input);
  const hasInput = o ? Object.keys(o).length > 0 : input !== null && input !== undefined;
  return !hasInput && !s?.kind && !s?.locations?.length && !s?.content?.length;
}

function contentRows(item: unknown): Row[] {
  const o = objectOf(item);
  const type = typeof o?.type === "string" ? o.type : "";
  if (type === "diff" && o) {
    const rows: Row[] = [{ key: "content", label: "Edits", value: typeof o.path === "string" ? o.path : valueText(o.path) }];
    if (typeof o.oldText === "string") rows.push({ key: "content", label: "Replace", value: o.oldText, block: true });
    rows.push({ key: "content", label: o.oldText == null ? "New text" : "With", value: valueText(o.newText), preview: true });
    return rows;
  }
  if (type === "terminal" && o) return [{ key: "content", label: "Terminal", value: valueText(o.terminalId) }];
  if (type === "content" && o) {
    const inner = objectOf(o.content);
    if (inner?.type === "text" && typeof inner.text === "string") return [{ key: "content", label: "Content", value: inner.text, block: true }];
    if (inner?.type === "resource_link" && typeof inner.uri === "string") return [{ key: "content", label: "Link", value: inner.uri }];
  }
  // Anything else, whole, as the agent sent it.
  return [{ key: "content", label: "Content", value: valueText(item), block: true }];
}

// The card's rows for what the agent said, in the order a person reads a
// call: what kind of thing, where, with what.
export function saidRows(s: Said | undefined): Row[] {
  if (!s) return [];
  const rows: Row[] = [];
  if (s.kind) rows.push({ key: "kind", label: "Kind", value: s.kind });
  for (const l of s.locations ?? []) rows.push({ key: "locations", label: "File", value: l.line !== undefined ? `${l.path}:${l.line}` : l.path });
  for (const c of s.content ?? []) rows.push(...contentRows(c));
  return rows;
}

export const KIND_LABELS: Record<string, string> = {
  allow_once: "Allow once",
  allow_always: "Always allow",
  reject_once: "Deny",
  reject_always: "Always deny",
};

// Names an agent may give an option that say just what its kind does.
const SAME: Record<string, readonly string[]> = {
  allow_once: ["allow", "allow once", "yes", "proceed", "proceed once"],
  allow_always: ["always allow", "allow always"],
  reject_once: ["deny", "reject", "reject once", "deny once", "no"],
  reject_always: ["always deny", "always reject", "deny always", "reject always"],
};

// An agent's option as its button reads: the label its kind gives it, and
// the agent's own name beside where it says something else. An option of a
// kind the app does not know keeps the agent's name and says so.
export function optionShown(o: PermOption): { label: string; said?: string; known: boolean } {
  const label = KIND_LABELS[o.kind];
  if (!label) return { label: o.label || o.id, said: "a kind the app does not know", known: false };
  const name = o.label.trim().toLowerCase().replace(/[.!]+$/, "");
  return name === "" || SAME[o.kind]!.includes(name) ? { label, known: true } : { label, said: o.label, known: true };
}
