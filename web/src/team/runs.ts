// Cloud runs and runners as the page holds them: the companion's run,
// event and runner documents read into rows (their members are the
// companion's, so several spellings are taken), the events of a run merged
// as they are read in pages, and the cost a start must have confirmed put
// into words.

import type { RunnerAddForm } from "../bridge/commands/cloud";

type Doc = Record<string, unknown>;

export interface RunRow {
  id: string;
  state: string;
  task: string;
  agent: string;
  computer: string;
  started: string;
  project: string;
}

export interface RunEvent {
  key: string;
  seq: number | null;
  at: string;
  kind: string;
  text: string;
}

export interface RunnerRow {
  id: string;
  name: string;
  forge: string;
  target: string;
  labels: string[];
  state: string;
  computer: string;
}

export interface CostDetails {
  billing: string | null;
  usd_per_hour: number | null;
  free_hours_left: number | null;
  balance_usd: number | null;
}

function str(v: unknown): string {
  if (typeof v === "string") return v;
  if (typeof v === "number" && Number.isFinite(v)) return String(v);
  return "";
}

function first(o: Doc, ...keys: string[]): string {
  for (const k of keys) {
    const v = str(o[k]);
    if (v) return v;
  }
  return "";
}

function objects(doc: unknown, ...keys: string[]): Doc[] {
  if (Array.isArray(doc)) return doc.filter((x): x is Doc => !!x && typeof x === "object" && !Array.isArray(x));
  if (!doc || typeof doc !== "object") return [];
  for (const k of keys) {
    const v = (doc as Doc)[k];
    if (Array.isArray(v)) return objects(v);
  }
  return [];
}

// One run as the list, a status or an acknowledgement names it.
export function runRow(o: Doc): RunRow | null {
  const inner = o.run && typeof o.run === "object" && !Array.isArray(o.run) ? (o.run as Doc) : o;
  const id = first(inner, "id", "run_id") || first(o, "id", "run_id");
  if (!id) return null;
  const computer = inner.computer && typeof inner.computer === "object" ? first(inner.computer as Doc, "name", "id") : first(inner, "computer", "computer_name", "computer_id");
  return {
    id,
    state: first(inner, "state", "status", "phase") || "unknown",
    task: first(inner, "task", "title", "prompt", "summary"),
    agent: first(inner, "agent"),
    computer,
    started: first(inner, "started_at", "created_at", "started"),
    project: first(inner, "project", "project_root", "repo"),
  };
}

export function runRows(doc: unknown): RunRow[] {
  return objects(doc, "runs", "items").map(runRow).filter((r): r is RunRow => r !== null);
}

// A newer read of a run replaces the older; rows the list did not name stay
// (a run just started may not be listed yet).
export function mergeRuns(known: readonly RunRow[], fresh: readonly RunRow[]): RunRow[] {
  const out = [...fresh];
  for (const r of known) if (!out.some((x) => x.id === r.id)) out.push(r);
  return out;
}

const FINISHED = new Set(["done", "succeeded", "success", "completed", "complete", "failed", "error", "stopped", "cancelled", "canceled", "fetched", "expired"]);

// Whether a run has ended: its status is then read no more.
export function finished(state: string): boolean {
  return FINISHED.has(state.trim().toLowerCase());
}

export function stateTone(state: string): "ok" | "bad" | "busy" | "" {
  const s = state.trim().toLowerCase();
  if (["done", "succeeded", "success", "completed", "complete", "fetched"].includes(s)) return "ok";
  if (["failed", "error", "expired"].includes(s)) return "bad";
  if (["running", "starting", "queued", "pending", "provisioning", "working"].includes(s)) return "busy";
  return "";
}

function eventOf(o: Doc, index: number): RunEvent {
  const seqRaw = o.seq ?? o.sequence ?? o.offset ?? o.index ?? o.id;
  const seq = typeof seqRaw === "number" && Number.isSafeInteger(seqRaw) && seqRaw >= 0 ? seqRaw : null;
  const data = o.data && typeof o.data === "object" && !Array.isArray(o.data) ? (o.data as Doc) : {};
  const text = first(o, "message", "text", "line", "summary") || first(data, "message", "text", "line", "summary");
  const at = first(o, "at", "timestamp", "time", "ts");
  return {
    key: seq !== null ? `#${seq}` : `${at}|${first(o, "kind", "type")}|${text}|${index}`,
    seq,
    at,
    kind: first(o, "kind", "type", "event") || "event",
    text: text || (Object.keys(data).length ? JSON.stringify(data) : ""),
  };
}

export interface EventPage {
  events: RunEvent[];
  // What the next read passes as `since`, when the companion said.
  next: number | null;
}

export function eventPage(doc: unknown): EventPage {
  const list = objects(doc, "events", "items");
  const events = list.map(eventOf);
  const d = doc && typeof doc === "object" && !Array.isArray(doc) ? (doc as Doc) : {};
  const said = [d.next_since, d.next, d.cursor, d.since].find((v) => typeof v === "number" && Number.isSafeInteger(v) && v >= 0) as number | undefined;
  let next: number | null = said ?? null;
  if (next === null) {
    const seqs = events.map((e) => e.seq).filter((s): s is number => s !== null);
    if (seqs.length) next = Math.max(...seqs);
  }
  return { events, next };
}

// The events known so far and a new page: each event once, in order.
export function mergeEvents(known: readonly RunEvent[], page: readonly RunEvent[]): RunEvent[] {
  const seen = new Set(known.map((e) => e.key));
  const out = [...known];
  for (const e of page) {
    if (seen.has(e.key)) continue;
    seen.add(e.key);
    out.push(e);
  }
  if (out.every((e) => e.seq !== null)) out.sort((a, b) => a.seq! - b.seq!);
  return out;
}

function money(n: number): string {
  return `$${n.toFixed(2)}`;
}

function hours(n: number): string {
  const v = Number.isInteger(n) ? String(n) : n.toFixed(1);
  return `${v} hour${n === 1 ? "" : "s"}`;
}

// What a start costs, as the companion asked it to be confirmed.
export function costSentences(d: CostDetails | null | undefined): string[] {
  if (!d) return ["Corvex asks you to confirm the cost of this run."];
  const out: string[] = [];
  if (d.billing === "free") out.push(d.free_hours_left !== null ? `This run is free: ${hours(d.free_hours_left)} of free time left.` : "This run is free.");
  else {
    if (d.usd_per_hour !== null) out.push(`This run costs ${money(d.usd_per_hour)} an hour on a cloud computer.`);
    else if (d.billing === "billed") out.push("This run is billed.");
    if (d.free_hours_left !== null) out.push(`${hours(d.free_hours_left)} of free time left first.`);
  }
  if (d.balance_usd !== null) out.push(`Your team's balance is ${money(d.balance_usd)}.`);
  if (!out.length) out.push("Corvex asks you to confirm the cost of this run.");
  return out;
}

export function runnerRows(doc: unknown): RunnerRow[] {
  return objects(doc, "runners", "items")
    .map((o): RunnerRow | null => {
      const id = first(o, "id", "runner_id", "name");
      if (!id) return null;
      const forge = first(o, "forge", "provider", "kind") || (o.github ? "github" : o.gitlab ? "gitlab" : "");
      const labels = Array.isArray(o.labels) ? o.labels.filter((l): l is string => typeof l === "string") : [];
      const computer = o.computer && typeof o.computer === "object" ? first(o.computer as Doc, "name", "id") : first(o, "computer", "computer_name", "team") || (o.personal === true ? "personal" : "");
      return {
        id,
        name: first(o, "name") || id,
        forge,
        target: first(o, "target", "repository", "repo", "url", "github", "gitlab"),
        labels,
        state: first(o, "state", "status"),
        computer,
      };
    })
    .filter((r): r is RunnerRow => r !== null);
}

// The runner form as the person fills it; labels typed with commas.
export interface RunnerForm {
  forge: "github" | "gitlab";
  target: string;
  name: string;
  labels: string;
  where: "personal" | "team";
  team: string;
}

export function runnerAddArgs(f: RunnerForm): RunnerAddForm {
  const labels = f.labels
    .split(/[,\s]+/)
    .map((l) => l.trim())
    .filter(Boolean);
  const form: RunnerAddForm = { forge: f.forge, target: f.target.trim(), labels, personal: f.where === "personal" };
  if (f.name.trim()) form.name = f.name.trim();
  if (f.where === "team" && f.team.trim()) form.team = f.team.trim();
  return form;
}
