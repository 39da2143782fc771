// What the usage page's document cards show, worked out from the answers as
// the native side gives them: figures with their units, dates as local dates,
// and a sentence wherever a read gave nothing.
import type { UsageToday } from "../bridge/commands/attach";
import type { ChainCheck, EvidenceExport, EvidenceVerify, SavingsReport } from "../bridge/commands/companion";
import type { SavingsMonth } from "../bridge/commands/gateway";
import type { MergeReq, MergeTokens } from "../bridge/commands/surface";
import { compact, notShown } from "./chart";
import { emptyHistory, spendColumns, type UsageHistory } from "./history";

type Doc = Record<string, unknown>;

const isDoc = (v: unknown): v is Doc => typeof v === "object" && v !== null && !Array.isArray(v);
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
const text = (v: unknown): string | null => (typeof v === "string" && v.trim() ? v.trim() : null);

// A moment as the person reads it: local date and time. Numbers are taken
// as milliseconds, or seconds when they are too small to be milliseconds
// of this century; texts must parse as a date.
export function when(v: unknown): string | null {
  let ms: number | null = null;
  if (typeof v === "number" && Number.isFinite(v) && v > 0) ms = v < 1e11 ? v * 1000 : v;
  else if (typeof v === "string" && v.trim() && Number.isFinite(Date.parse(v))) ms = Date.parse(v);
  if (ms === null) return null;
  return new Date(ms).toLocaleString();
}

export const tokens = (n: number | null): string => (n === null ? "—" : `${compact(n)} tokens`);
export const dollars = (n: number | null): string => (n === null ? "—" : `$${n.toFixed(2)}`);
const count = (n: number | null, one: string, many: string): string => (n === null ? "—" : `${n} ${n === 1 ? one : many}`);

export interface Figure {
  label: string;
  value: string;
}

// Today's savings; null figures stay a dash, a failed read its sentence.
export function todayFigures(t: UsageToday): { figures: Figure[]; note: string | null } {
  if (!t.ok) return { figures: [], note: text(t.error) ?? "Corvex gave no figures for today." };
  return {
    figures: [
      { label: "Input", value: tokens(t.input) },
      { label: "Saved", value: tokens(t.saved) },
      { label: "Commands", value: count(t.commands, "command", "commands") },
      { label: "Dollars saved", value: t.usd ?? "—" },
    ],
    note: t.source === "stats" ? "From Corvex's general statistics: no dollar figure." : null,
  };
}

// The person's date today, as the companion keys its days.
export function localDate(d: Date): string {
  const p = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

export interface MonthView {
  note: string | null;
  figures: Figure[];
  days: { date: string; input: string; saved: string; commands: string; usd: string }[];
  signed: string | null;
}

// The month's savings: totals, the days, and whether Corvex signed them.
export function monthView(m: SavingsMonth): MonthView {
  if (!m.ok) return { note: text(m.error) ?? "The month's savings could not be read.", figures: [], days: [], signed: null };
  const signed = m.verified ? (m.verified.valid ? "Signed by Corvex, and the signature checks." : `Signed by Corvex, but the signature does not check${m.verified.reason ? `: ${m.verified.reason}` : "."}`) : m.signature ? "Signed by Corvex (not checked)." : "Not signed.";
  return {
    note: m.days.length ? null : "No day of this month has figures yet.",
    figures: [
      { label: "Input", value: tokens(m.input) },
      { label: "Saved", value: tokens(m.saved) },
      { label: "Commands", value: count(m.commands, "command", "commands") },
      { label: "Dollars saved", value: dollars(m.usd) },
    ],
    days: m.days.map((d) => ({ date: d.date, input: tokens(d.input), saved: tokens(d.saved), commands: String(d.commands), usd: dollars(d.usd) })),
    signed,
  };
}

export interface EvidenceView {
  at: string | null;
  figures: Figure[];
  models: { model: string; requests: string; cost: string }[];
  note: string | null;
}

// The evidence report: what was saved and what model use cost, with when it was built.
export function evidenceView(r: SavingsReport): EvidenceView {
  const t = r.totals;
  const figures: Figure[] = [];
  if (t) {
    figures.push({ label: "Saved", value: tokens(t.tokens_saved) });
    figures.push({ label: "Input", value: tokens(t.input_tokens) });
    figures.push({ label: "Commands", value: count(t.commands, "command", "commands") });
    figures.push({ label: "Rate", value: t.rate_pct === null ? "—" : `${t.rate_pct.toFixed(1)} %` });
    figures.push({ label: "Avoided", value: dollars(t.avoided_usd) });
  }
  if (r.spend?.available) figures.push({ label: "Model spend", value: dollars(r.spend.total_usd) });
  const models = (r.spend?.available ? r.spend.per_model : []).map((m) => ({
    model: m.model,
    requests: count(m.requests, "request", "requests"),
    cost: `${dollars(m.cost_usd)}${m.estimated ? " (estimated)" : ""}`,
  }));
  return { at: when(r.at), figures, models, note: figures.length ? null : "Corvex gave no savings or spend figures." };
}

export interface ChainView {
  name: string;
  state: "valid" | "broken" | "unknown";
  line: string;
}

function chainLine(name: string, c: ChainCheck | null): ChainView {
  if (!c) return { name, state: "unknown", line: "Not checked: Corvex gave nothing for it." };
  if (c.present === false) return { name, state: "unknown", line: "Not there yet: nothing was recorded." };
  const entries = c.entries === null ? "" : ` ${count(c.entries, "entry", "entries")}.`;
  if (c.valid === true) return { name, state: "valid", line: `Intact.${entries}` };
  if (c.valid === false) {
    const at = c.first_invalid_at === null || c.first_invalid_at === undefined ? "" : ` First bad entry: ${typeof c.first_invalid_at === "string" ? c.first_invalid_at : JSON.stringify(c.first_invalid_at)}.`;
    return { name, state: "broken", line: `Broken.${entries}${at}` };
  }
  return { name, state: "unknown", line: `No verdict.${entries}` };
}

// Both chains' checks, or the sentence why none was made.
export function verifyView(v: EvidenceVerify): { chains: ChainView[]; error: string | null; at: string | null } {
  if (!v.audit && !v.ledger) return { chains: [], error: text(v.error) ?? "Corvex gave no verification document.", at: when(v.at) };
  return { chains: [chainLine("Audit record", v.audit), chainLine("Savings ledger", v.ledger)], error: null, at: when(v.at) };
}

// The export folder's name: the prefix, then the local date and time in digits and hyphens.
export function exportName(d: Date): string {
  const p = (n: number) => String(n).padStart(2, "0");
  return `corvex-evidence-${localDate(d)}-${p(d.getHours())}${p(d.getMinutes())}${p(d.getSeconds())}`;
}

export function exportView(e: EvidenceExport): { output: string; files: { path: string; size: string; sha256: string }[]; note: string | null } {
  const files = (e.files ?? []).map((f) => ({
    path: typeof f.path === "string" ? f.path : "—",
    size: typeof f.bytes === "number" ? `${f.bytes} bytes` : "—",
    sha256: typeof f.sha256 === "string" ? f.sha256 : "—",
  }));
  return { output: e.output, files, note: e.files === null ? "Corvex wrote the folder without listing its files." : files.length ? null : "Corvex listed no file." };
}

export interface AuditTable {
  note: string | null;
  total: string | null;
  columns: string[];
  rows: string[][];
}

const TIME_KEY = /(^|_)(at|t|ts|time|date|when)$/;

function cell(key: string, v: unknown): string {
  if (v === null || v === undefined) return "—";
  // A calendar day stays the day it names, not midnight in some time zone.
  if (typeof v === "string" && /^\d{4}-\d{2}-\d{2}$/.test(v)) return v;
  if (TIME_KEY.test(key)) {
    const d = when(v);
    if (d) return d;
  }
  if (typeof v === "string") return v;
  if (typeof v === "number" || typeof v === "boolean") return typeof v === "boolean" ? (v ? "yes" : "no") : String(v);
  if (Array.isArray(v)) return v.map((x) => (isDoc(x) || Array.isArray(x) ? JSON.stringify(x) : String(x))).join(", ");
  return Object.entries(v as Doc)
    .map(([k, x]) => `${k}: ${isDoc(x) || Array.isArray(x) ? JSON.stringify(x) : String(x)}`)
    .join(", ");
}

const heading = (k: string) => {
  const w = k.replace(/_/g, " ");
  return w.charAt(0).toUpperCase() + w.slice(1);
};

// The exchange audit as a table: one row per entry, a column per member the
// entries carry (in the order they first appear), times as local dates.
export function auditTable(doc: Doc): AuditTable {
  if (doc.ok !== true) return { note: notShown(doc), total: null, columns: [], rows: [] };
  const entries = (Array.isArray(doc.entries) ? doc.entries : []).filter(isDoc);
  const keys: string[] = [];
  for (const e of entries) for (const k of Object.keys(e)) if (!keys.includes(k)) keys.push(k);
  const total = num(doc.total);
  return {
    note: entries.length ? null : "The audit lists no exchange yet.",
    total: total === null ? null : `${total} ${total === 1 ? "entry" : "entries"} in all${total > entries.length ? `, ${entries.length} shown` : ""}`,
    columns: keys.map(heading),
    rows: entries.map((e) => keys.map((k) => cell(k, e[k]))),
  };
}

// Entries of the companion's own making as a table: a column per member
// the entries carry (in the order they first appear), times as local dates,
// token and dollar members with their units.
export function entryTable(list: unknown): { columns: string[]; rows: string[][] } {
  const entries = (Array.isArray(list) ? list : []).filter(isDoc);
  const keys: string[] = [];
  for (const e of entries) for (const k of Object.keys(e)) if (!keys.includes(k)) keys.push(k);
  const shown = (k: string, v: unknown) => {
    const n = num(v);
    if (n !== null && /(^|_)usd$|_usd_|^cost/.test(k)) return dollars(n);
    if (n !== null && /tokens/.test(k)) return tokens(n);
    return cell(k, v);
  };
  return { columns: keys.map(heading), rows: entries.map((e) => keys.map((k) => shown(k, e[k]))) };
}

// The report's breakdowns, each a table where the companion gave one.
export function evidenceTables(r: SavingsReport): { title: string; columns: string[]; rows: string[][] }[] {
  const out: { title: string; columns: string[]; rows: string[][] }[] = [];
  for (const [title, list] of [["Per day", r.daily], ["Savings per project", r.projects], ["Spend per project", r.spend_projects]] as const) {
    const t = entryTable(list);
    if (t.rows.length) out.push({ title, ...t });
  }
  return out;
}

export interface CreditView {
  note: string | null;
  balance: string | null;
  state: { word: string; tone: "ok" | "warn" | "full" } | null;
  figures: Figure[];
  lines: string[];
  used_pct: number | null;
  top_up_url: string | null;
  history: { day: string; spent: string; used: string }[];
}

const micros = (v: unknown): string | null => {
  const n = num(v);
  return n === null ? null : `$${(n / 1e6).toFixed(2)}`;
};
const agentHours = (v: unknown): string | null => {
  const n = num(v);
  return n === null ? null : `${Number.isInteger(n) ? n : n.toFixed(1)} h`;
};

const CREDIT_STATE: Record<string, CreditView["state"]> = {
  ok: { word: "within the credit", tone: "ok" },
  soft: { word: "running low", tone: "warn" },
  hard: { word: "used up", tone: "full" },
};

// What the page saw of the credit, day by day, newest first: what was spent
// that day (as the charts count it) and the credit used at the day's last reading.
export function creditHistory(h: UsageHistory, days = 14): CreditView["history"] {
  const spent = spendColumns(h);
  const values = spent.series[0]?.values ?? [];
  const out: CreditView["history"] = [];
  spent.x.forEach((x, i) => {
    const r = h.credit[String(x * 1000)];
    if (!r) return;
    // Readings are kept by UTC day, so the day is named as UTC counts it.
    out.push({ day: new Date(x * 1000).toISOString().slice(0, 10), spent: dollars(values[i] ?? null), used: micros(r.last) ?? "—" });
  });
  return out.reverse().slice(0, days);
}

// The model credit as the companion's billing gives it: the balance left
// with its limit, allowance, top-up and agent hours, who is billed, and the
// history of this computer's readings. Money is in micro-dollars.
export function creditView(doc: Doc, history: UsageHistory = emptyHistory()): CreditView {
  const past = creditHistory(history);
  const none = { balance: null, state: null, figures: [], lines: [], used_pct: null, top_up_url: null, history: past };
  if (doc.ok !== true) return { ...none, note: notShown(doc) };
  const c = isDoc(doc.model_credit) ? doc.model_credit : {};
  const figures: Figure[] = [];
  const add = (label: string, value: string | null) => value !== null && figures.push({ label, value });
  add("Limit", micros(c.limit_usd_micros));
  add("Allowance", micros(c.allowance_usd_micros));
  add("Top-up available", micros(c.topup_available_usd_micros));
  const hoursLeft = agentHours(c.left_agent_hours);
  const hoursLimit = agentHours(c.limit_agent_hours);
  if (hoursLeft || hoursLimit) add("Agent hours left", hoursLimit ? `${hoursLeft ?? "—"} of ${hoursLimit}` : hoursLeft);
  // The top-up offer comes as the companion words it: its amounts by their unit.
  const offer = isDoc(doc.credit_topup) ? doc.credit_topup : {};
  for (const [k, v] of Object.entries(offer)) if (k.endsWith("_usd_micros")) add(`Top-up ${k.replace(/_usd_micros$/, "").replace(/_/g, " ")}`, micros(v));
  const lines: string[] = [];
  const reset = when(c.reset_at);
  if (reset) lines.push(`resets ${reset}`);
  lines.push(doc.company_billed === true ? "billed to the company" : "billed to you");
  if (doc.manage_billing === true) lines.push("you manage the billing");
  const pct = num(c.used_pct);
  const url = [c.top_up_url, offer.top_up_url, offer.url].map(text).find((u) => u?.startsWith("https://")) ?? null;
  const balance = micros(c.left_usd_micros);
  return {
    note: balance ? null : "Corvex gave no balance of model credit.",
    balance,
    state: typeof c.state === "string" ? (CREDIT_STATE[c.state] ?? null) : null,
    figures,
    lines,
    used_pct: pct === null ? null : Math.max(0, Math.min(100, Math.round(pct))),
    top_up_url: url,
    history: past,
  };
}

export interface MemoryView {
  note: string | null;
  groups: { title: string; facts: { text: string; updated: string | null }[] }[];
}

// The Orchestrator's memory beside the logbook: episodes, procedures, gotchas.
export function memoryView(m: { ok: unknown; reason: unknown; episodes: Doc[]; procedures: Doc[]; gotchas: Doc[] }): MemoryView {
  const facts = (list: Doc[]) => list.map((f) => ({ text: text(f.text) ?? text(f.key) ?? "(no text)", updated: when(f.updated ?? f.updated_at) }));
  const groups = [
    { title: "Episodes", facts: facts(m.episodes ?? []) },
    { title: "Procedures", facts: facts(m.procedures ?? []) },
    { title: "Gotchas", facts: facts(m.gotchas ?? []) },
  ];
  if (m.ok === false) return { note: text(m.reason) ?? "The Orchestrator's memory could not be read.", groups: [] };
  return { note: groups.some((g) => g.facts.length) ? null : "The Orchestrator has learned nothing yet.", groups };
}

// The task number a session's name ties it to: "#" and digits, not followed
// by a letter or digit ("#41 parser" is task 41, "#41a" none).
export function taskOf(name: string): number | null {
  const m = /^#(\d+)(.?)/u.exec(name);
  if (!m || /[\p{L}\p{N}]/u.test(m[2]!)) return null;
  const n = Number(m[1]);
  return Number.isSafeInteger(n) ? n : null;
}

// A change Landing landed for a session, as the Landing state keeps it.
export interface LandedChange {
  number: number;
  ref?: string;
  session?: string;
  asked: { state: string } | null;
}

// The merges to count: the ledger's tasks, each with the folder whose
// history holds it, then the tasks of live sessions whose change landed;
// each with its merge request where Landing knows it.
export function mergesOf(tasks: readonly (readonly [unknown, unknown])[], landed: readonly LandedChange[] = [], live: readonly { title: string; cwd: string; projectRoot?: string }[] = []): MergeReq[] {
  const mrOf = new Map<number, string>();
  for (const f of landed) {
    const task = f.asked?.state === "landed" && f.session ? taskOf(f.session) : null;
    if (task !== null && !mrOf.has(task)) mrOf.set(task, f.ref?.trim() || `#${f.number}`);
  }
  const out: MergeReq[] = [];
  const add = (task: number, folder: unknown) => {
    if (out.some((m) => m.task === task)) return;
    const mr = mrOf.get(task);
    out.push({ task, ...(mr ? { mr } : {}), ...(typeof folder === "string" && folder ? { cwd: folder } : {}) });
  };
  for (const [task, folder] of tasks) if (typeof task === "number" && Number.isSafeInteger(task) && task >= 0) add(task, folder);
  for (const s of live) {
    const task = taskOf(s.title);
    if (task !== null && mrOf.has(task)) add(task, s.projectRoot ?? s.cwd);
  }
  return out;
}

export interface MergeRow {
  task: string;
  merge: string;
  sessions: string;
  tokens: string;
  note: string;
}

// Tokens per merged task, as the account counted them.
export function mergeRows(merges: readonly MergeTokens[]): MergeRow[] {
  return merges.map((m) => {
    const total = (m.counted?.total ?? 0) + (m.not_counted?.total ?? 0);
    const notes: string[] = [];
    if (m.not_counted?.sessions) notes.push(`${tokens(m.not_counted.total)} not counted by the gateway`);
    if (m.missing) notes.push(`${count(m.missing, "session", "sessions")} without figures`);
    if (m.closed) notes.push(`${count(m.closed, "closed session", "closed sessions")}`);
    return {
      task: `#${m.task}`,
      merge: [m.mr, m.sha ? m.sha.slice(0, 10) : null].filter(Boolean).join(" · ") || "not found in git",
      sessions: m.sessions.length ? m.sessions.join(", ") : "no session",
      tokens: tokens(total),
      note: m.verified ? "counted in full" : notes.join("; ") || "nothing counted",
    };
  });
}
