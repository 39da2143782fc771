// Changing the project's knowledge through the companion: remember a fact,
// edit it, relate two facts, remove one. The arguments are built from the
// forms; the native side checks them again and refuses with its sentence.
import type { IntelCaps } from "../bridge/commands/gateway";

export type WriteVerb = "remember" | "edit" | "relate" | "remove";

export const RELATIONS = ["supports", "contradicts", "depends_on", "related_to", "supersedes"] as const;
export type Relation = (typeof RELATIONS)[number];

export const relationWords = (r: string) => r.replace(/_/g, " ");

const VERB_WORDS: Record<WriteVerb, string> = {
  remember: "Remembering facts",
  edit: "Editing facts",
  relate: "Relating facts",
  remove: "Removing facts",
};

export interface FactForm {
  category: string;
  key: string;
  value: string;
  confidence: string; // as typed; empty leaves it out
}

// The arguments of a remember or an edit, or the sentence that says why not.
// A confidence outside 0 to 1 would be dropped without a word on the way,
// so it is refused here instead.
export function factArgs(form: FactForm): { args: Record<string, unknown> } | { refused: string } {
  const args: Record<string, unknown> = { category: form.category.trim(), key: form.key.trim(), value: form.value.trim() };
  const c = form.confidence.trim();
  if (c) {
    const n = Number(c);
    if (!/^\d*\.?\d+$/.test(c) || !(n >= 0 && n <= 1)) return { refused: "Confidence is a number from 0 to 1." };
    args.confidence = n;
  }
  return { args };
}

export const relateArgs = (from: string, relation: Relation, to: string) => ({ from: from.trim(), to: to.trim(), relation });
export const removeArgs = (category: string, key: string) => ({ category, key });

// Why an action cannot be taken here, or null when it can be tried. Without
// the companion's summary every action is tried and its refusal shown.
export function writeUnavailable(caps: IntelCaps | undefined, verb: WriteVerb, host?: string): string | null {
  if (host) return "Facts are changed through the Corvex on this computer; this project is on another computer.";
  if (!caps) return null;
  if (!caps.service) return "Corvex is not installed on this computer, so facts cannot be changed here.";
  // Read before its service answered: what it offers is not known yet, and
  // the change itself finds out.
  if (!caps.local_read) return null;
  const way = caps.knowledge[verb];
  if (way === "socket" || way === "tool") return null;
  return `${VERB_WORDS[verb]} is not offered by the Corvex on this computer.`;
}

const UNCONFIRMED = "Corvex did not confirm it; the list shows whether it was saved.";

// What the person reads after a change: the companion's sentence, and when it
// did not confirm the change, that the list (read again) is the proof.
export function writeSaid(answer: { confirmed: boolean; message: unknown }): { sentence: string; confirmed: boolean } {
  const message = typeof answer.message === "string" && answer.message.trim() ? answer.message.trim() : "";
  if (answer.confirmed) return { sentence: message || "Done.", confirmed: true };
  if (!message || message === UNCONFIRMED) return { sentence: UNCONFIRMED, confirmed: false };
  return { sentence: `${message} ${UNCONFIRMED}`, confirmed: false };
}
