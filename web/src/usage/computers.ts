// The team's cloud computers as the person reads them, and what a create,
// start or stop came to: done, waiting for the person to accept the terms,
// refused with its sentence, or sent with no answer (then the list, not a
// second try, tells whether it was done).
import type { CloudComputer, CloudComputers, ComputerTerms, ComputerWrite } from "../bridge/commands/companion";
import type { Figure } from "./documents";

export type ComputerAction = "create" | "start" | "stop";

export interface WriteRequest {
  action: ComputerAction;
  id?: string;
  name?: string;
  role?: string;
}

const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : null);
const text = (v: unknown): string | null => (typeof v === "string" && v.trim() ? v.trim() : null);
const money = (n: number) => `$${n.toFixed(2)}`;
const hours = (n: number) => `${Number.isInteger(n) ? n : n.toFixed(1)} ${n === 1 ? "hour" : "hours"}`;

// Which writes the service offers; none when the list carries no verbs.
export function verbsOf(doc: CloudComputers | undefined): Record<ComputerAction, boolean> {
  const v = doc?.verbs;
  return { create: v?.create === true, start: v?.start === true, stop: v?.stop === true };
}

// A fresh id for each post: letters, digits and hyphens, as the service takes them.
export function requestId(): string {
  return crypto.randomUUID();
}

// The arguments of one post; `yes` only once the person accepted the terms.
export function writeArgs(r: WriteRequest, yes: boolean, id = requestId()) {
  return {
    action: r.action,
    requestId: id,
    yes,
    ...(r.action !== "create" && r.id ? { id: r.id } : {}),
    ...(r.action === "create" && r.name?.trim() ? { name: r.name.trim() } : {}),
    ...(r.action === "create" ? { role: r.role || "general" } : {}),
  };
}

// The billing terms as figures: how it is paid for, its price, free hours and top-up.
export function termFigures(t: ComputerTerms | null | undefined): Figure[] {
  if (!t) return [];
  const out: Figure[] = [];
  if (t.basis === "free") out.push({ label: "Paid by", value: "free hours" });
  else if (t.basis === "billed") out.push({ label: "Paid by", value: "your team's balance" });
  const price = num(t.usd_per_hour);
  if (price !== null) out.push({ label: "Price", value: `${money(price)} an hour` });
  const free = num(t.free_hours_left);
  if (free !== null) out.push({ label: "Free hours left", value: hours(free) });
  const topup = num(t.topup_usd);
  const state = text(t.topup_state);
  if (topup !== null || state) out.push({ label: "Top-up", value: [topup === null ? null : money(topup), state ? `(${state.replace(/_/g, " ")})` : null].filter(Boolean).join(" ") });
  return out;
}

// One computer's details after its name and state.
export function computerDetails(c: CloudComputer): string[] {
  const out: string[] = [];
  if (c.role) out.push(c.role === "weave_host" ? "Landing host" : c.role);
  const price = num(c.price?.usd_per_hour ?? c.balance?.usd_per_hour);
  if (price !== null) out.push(`${money(price)} an hour`);
  const free = num(c.balance?.free_hours_left);
  if (free !== null) out.push(`${hours(free)} free left`);
  const balance = num(c.balance?.usd);
  if (balance !== null) out.push(`${money(balance)} balance${text(c.balance?.state) ? ` (${c.balance!.state!.replace(/_/g, " ")})` : ""}`);
  if (c.scope?.team) out.push(`team ${c.scope.team}`);
  if (c.stop_reason) out.push(`stopped: ${c.stop_reason.replace(/_/g, " ")}`);
  return out;
}

export type Outcome =
  | { kind: "done"; sentence: string; terms: Figure[] }
  | { kind: "confirm"; sentence: string; terms: Figure[] }
  | { kind: "refused"; sentence: string }
  | { kind: "unknown"; sentence: string };

const DONE: Record<ComputerAction, string> = { create: "created", start: "started", stop: "stopped" };
const ASK: Record<ComputerAction, string> = { create: "Creating", start: "Starting", stop: "Stopping" };
const CHECK = "Check the list before you try again.";

// What one answer means for the person.
export function outcomeOf(r: WriteRequest, a: ComputerWrite): Outcome {
  const what = r.action === "create" ? (r.name?.trim() || (r.role === "weave_host" ? "weave-host" : "the computer")) : r.name || r.id || "the computer";
  if (a.ok) {
    const name = text(a.name) ?? what;
    const state = text(a.state);
    return { kind: "done", sentence: `Corvex ${DONE[r.action]} ${name}${state ? `; it is ${state.replace(/_/g, " ")} now` : ""}.`, terms: termFigures(a.billing) };
  }
  if (a.code === "confirmation_required" && a.terms)
    return { kind: "confirm", sentence: `${ASK[r.action]} ${what} costs money. Look at the terms, then confirm to go on.`, terms: termFigures(a.terms) };
  const said = text(a.error);
  // Sent with no outcome known (no answer, or one that cannot be read): it may have been done.
  if (a.code === "unknown" || a.sent === true) {
    const sentence = said ?? "Corvex did not answer. It may have been done.";
    return { kind: "unknown", sentence: /check the list/i.test(sentence) ? sentence : `${sentence} ${CHECK}` };
  }
  return { kind: "refused", sentence: said ?? `Corvex did not ${r.action} ${what} (${a.code}).` };
}
