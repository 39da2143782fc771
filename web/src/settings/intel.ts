// What the companion tells about one session and its project, read for
// people: the context answers, the usage record, the health page's advice
// and the fixes a terminal can run, the overlays and checkpoints lists.
import { invoke } from "../bridge";
import type { SessionUsage } from "../bridge/commands/attach";
import type { GatewayRead } from "../bridge/commands/gateway";

// A reading command's answer (a `GatewayRead`): the document, or the sentence of why not.
export function answerOf(v: unknown): { doc: unknown } | { say: string; update: boolean } {
  const a = v as Partial<GatewayRead> | null;
  if (a && a.state === "ok") return { doc: (a as { doc: unknown }).doc };
  if (a && (a.state === "error" || a.state === "unsupported") && typeof a.why === "string") return { say: a.why, update: a.state === "unsupported" };
  return { say: "Corvex gave no answer.", update: false };
}

// What the companion's tools did in one session: `corvex_usage`'s answer.
export type Usage = SessionUsage;

const FAMILIES = [
  ["reads", "reads"],
  ["searches", "searches"],
  ["shell", "shell commands"],
  ["recalls", "recalls"],
  ["edits", "edits"],
  ["other", "other calls"],
] as const;

export function tokens(n: number): string {
  if (n < 1000) return String(n);
  if (n < 1_000_000) return `${(n / 1000).toFixed(1)}k`;
  return `${(n / 1_000_000).toFixed(2)}M`;
}

// The usage record as the lines of the session's intel card.
export function usageView(u: Usage): { calls: string; families: { label: string; count: number }[]; saved: string; waste: string[] } {
  const gateway = FAMILIES.reduce((n, [k]) => n + u[k], 0);
  const families = FAMILIES.map(([k, label]) => ({ label, count: u[k] })).filter((f) => f.count > 0);
  const calls = !u.found
    ? "No transcript of this session was found yet, so its tool calls are not counted."
    : u.all_calls === 0
      ? "No tool calls yet."
      : `${gateway} of ${u.all_calls} tool call${u.all_calls === 1 ? "" : "s"} went through Corvex${u.kept_out ? `; ${u.kept_out} full output${u.kept_out === 1 ? " was" : "s were"} kept out of the context` : ""}.`;
  let saved: string;
  if (u.stats === "ok" && u.saved !== null && u.original !== null) {
    const pct = u.original > 0 ? ` (${Math.round((u.saved / u.original) * 100)}%)` : "";
    const from = u.cv_ids.length > 1 ? `, over ${u.cv_ids.length} Corvex sessions` : "";
    saved = `Corvex saved ${tokens(u.saved)} of ${tokens(u.original)} input tokens${pct}${from}.`;
  } else if (u.stats === "unsupported") saved = u.stats_why ?? "This Corvex version keeps no session statistics.";
  else if (u.stats === "none") saved = u.stats_why ? `No savings figures: ${u.stats_why}` : "Corvex has no savings figures for this session yet.";
  else saved = "Savings are counted for sessions on this computer only.";
  const waste = u.waste.map((w) =>
    w.kind === "reread"
      ? `${w.target} was read ${w.count} times without a change in between.`
      : `${w.target} failed ${w.count} times in a row${w.ts ? ` (last at ${w.ts})` : ""}.`,
  );
  return { calls, families, saved, waste };
}

// The health page's advice and the fixes a terminal runs for it. Only the
// companion's own command lines map to an action the native side knows.
export interface Advice {
  id: string;
  title: string;
  severity: "error" | "warning";
  detail: string;
  actions: { label: string; changes: string; commands: string[] }[];
}

export interface Attention {
  name: string;
  detail: string;
  advice?: Advice;
}

const VERSION = /^\d+\.\d+\.\d+(?:[-+][0-9A-Za-z.-]+)?$/;

export function fixActionOf(commands: readonly string[]): string | null {
  if (commands.length !== 1) return null;
  const words = commands[0]!.trim().split(/\s+/);
  if (words[0] !== "cor-vex") return null;
  const rest = words.slice(1).join(" ");
  const fixed: Record<string, string> = {
    "setup --fix": "setup-fix",
    "doctor --fix": "doctor-fix",
    "security secrets off": "secrets-off",
    "proxy disable": "proxy-disable",
    "update --rollback": "update-rollback",
    "update --unpin": "update-unpin",
  };
  if (fixed[rest]) return fixed[rest]!;
  if (words[1] === "update" && words[2] === "--pin" && words.length === 4 && VERSION.test(words[3]!)) return `update-pin:${words[3]}`;
  if (words[1] === "update" && words.length === 3 && VERSION.test(words[2]!)) return `update-to:${words[2]}`;
  return null;
}

export interface HealthView {
  summary: string;
  attention: Attention[];
  integrations: { name: string; ok: boolean; in_app: boolean; checks: { name: string; ok: boolean }[] }[];
  problems: string[];
}

export function healthView(doc: unknown): HealthView | null {
  if (!doc || typeof doc !== "object") return null;
  const d = doc as Record<string, unknown>;
  const doctor = d.doctor as { passed: number | null; total: number; needs_attention: number; attention: Attention[] } | null;
  const problems = [d.doctor_error, d.integrations_error].filter((x): x is string => typeof x === "string" && !!x);
  const version = typeof d.version === "string" ? `Corvex ${d.version}: ` : "";
  let summary = problems.length ? "Corvex's check did not run." : "Not checked yet.";
  if (doctor) {
    const passed = doctor.passed === null ? "" : `${doctor.passed} of ${doctor.total} checks pass`;
    const need = doctor.needs_attention ? `${doctor.needs_attention} need${doctor.needs_attention === 1 ? "s" : ""} your attention` : "nothing needs your attention";
    summary = `${version}${[passed, need].filter(Boolean).join("; ")}.`;
  }
  const integrations = Array.isArray(d.integrations) ? (d.integrations as HealthView["integrations"]) : [];
  return { summary, attention: doctor?.attention ?? [], integrations, problems };
}

// Overlays (pins and exclusions) and checkpoints are the companion's own
// lists; their entries are read leniently.
export interface Overlay {
  path: string;
  kind: string;
  reason: string;
}

function listIn(doc: unknown, keys: string[]): Record<string, unknown>[] {
  if (Array.isArray(doc)) return doc.filter((x) => x && typeof x === "object") as Record<string, unknown>[];
  if (!doc || typeof doc !== "object") return [];
  for (const k of keys) {
    const v = (doc as Record<string, unknown>)[k];
    if (Array.isArray(v)) return v.filter((x) => x && typeof x === "object") as Record<string, unknown>[];
  }
  return [];
}

const str = (v: unknown): string => (typeof v === "string" ? v : typeof v === "number" ? String(v) : "");

export function overlayRows(doc: unknown): Overlay[] {
  return listIn(doc, ["overlays", "items", "entries"])
    .map((o) => ({ path: str(o.path ?? o.target), kind: str(o.kind ?? o.action ?? o.type), reason: str(o.reason) }))
    .filter((o) => o.path);
}

export interface Checkpoint {
  ref: string;
  message: string;
  at: string;
}

export function checkpointRows(doc: unknown): Checkpoint[] {
  return listIn(doc, ["checkpoints", "items", "entries"])
    .map((c) => ({ ref: str(c.ref ?? c.id), message: str(c.message ?? c.label), at: str(c.created_at ?? c.at ?? c.time) }))
    .filter((c) => c.ref);
}

// The control that takes an overlay back: a pin is unpinned, an exclusion included again.
export function undoOf(kind: string): "unpin" | "include" | null {
  const k = kind.toLowerCase();
  if (k.includes("pin")) return "unpin";
  if (k.includes("exclu") || k.includes("kept") || k === "never_send") return "include";
  return null;
}

// A control's target as the companion takes it back: absolute inside the project.
export function absoluteIn(project: string, path: string): string {
  if (path.startsWith("/")) return path;
  return `${project.replace(/\/+$/, "")}/${path.replace(/^\.\//, "")}`;
}

// The attach report's lines in the order a person reads them.
export interface ReportLine {
  name: string;
  on: boolean;
  value: string;
  why: string;
  retry: boolean;
}

const PARTS = [
  ["mcp", "MCP server"],
  ["hooks", "Hooks"],
  ["governor", "Governor"],
  ["proxy", "Model proxy"],
  ["calls", "File and terminal calls"],
] as const;

export function reportView(doc: unknown): { mode: string; lines: ReportLine[]; drift: string | null } | null {
  if (!doc || typeof doc !== "object") return null;
  const r = doc as Record<string, unknown>;
  if (typeof r.mode !== "string") return null;
  const lines: ReportLine[] = [];
  for (const [k, name] of PARTS) {
    const p = r[k] as Partial<ReportLine> | null | undefined;
    if (!p || typeof p !== "object") continue;
    lines.push({ name, on: p.on === true, value: str(p.value), why: str(p.why), retry: p.retry === true });
  }
  const mode = `${r.mode === "replace" ? "Replace" : "Hybrid"}${typeof r.mode_why === "string" && r.mode_why ? `: ${r.mode_why}` : ""}`;
  return { mode, lines, drift: typeof r.drift === "string" ? r.drift : null };
}

// The value receipts of the open sessions: what each was worth, or why
// there is none, with a ledger that does not check out said first.
export function receiptRows(list: unknown): { session: string; text: string; broken: boolean }[] {
  if (!Array.isArray(list)) return [];
  return list.map((e) => {
    const r = ((e as { receipt?: unknown })?.receipt ?? {}) as Record<string, unknown>;
    const session = str(r.session_id);
    if (r.unsupported === true) return { session, text: str(r.error) || "This Corvex version keeps no value receipts yet.", broken: false };
    if (typeof r.error === "string") return { session, text: r.error, broken: false };
    const broken = r.chain_broken === true;
    const figures = Object.entries(r)
      .filter(([k, v]) => !["session_id", "chain_broken", "kind", "contract", "ledger", "audit"].includes(k) && (typeof v === "number" || typeof v === "string"))
      .slice(0, 4)
      .map(([k, v]) => `${k.replace(/_/g, " ")} ${String(v)}`);
    const text = `${broken ? "Its ledger does not check out: these figures may have been changed. " : ""}${figures.join(" · ") || "No figures yet."}`;
    return { session, text, broken };
  });
}

// The gateway session ids a session's numbers came from, kept across starts,
// so that when its own gateway session gives none later (a new gateway
// session after a restart, say) the ones seen before are summed instead.
const KNOWN_KEY = "corvex.usage.known";
const KNOWN_PER_SESSION = 8;
const KNOWN_SESSIONS = 200;

function knownAll(): Record<string, string[]> {
  try {
    const v = JSON.parse(localStorage.getItem(KNOWN_KEY) ?? "{}") as unknown;
    if (!v || typeof v !== "object" || Array.isArray(v)) return {};
    const out: Record<string, string[]> = {};
    for (const [k, ids] of Object.entries(v)) if (Array.isArray(ids)) out[k] = ids.filter((x): x is string => typeof x === "string");
    return out;
  } catch {
    return {};
  }
}

// Earlier ids and the new ones, oldest first, each once, without the session's own key; the last few.
export function withKnown(before: readonly string[], key: string, ids: readonly string[]): string[] {
  const out: string[] = [];
  for (const id of [...before, ...ids]) {
    if (!id || id === key) continue;
    const at = out.indexOf(id);
    if (at >= 0) out.splice(at, 1);
    out.push(id);
  }
  return out.slice(-KNOWN_PER_SESSION);
}

export function knownIds(session: string): string[] {
  return knownAll()[session] ?? [];
}

export function rememberIds(session: string, ids: readonly string[]): void {
  const all = knownAll();
  const next = withKnown(all[session] ?? [], session, ids);
  if (next.join("\n") === (all[session] ?? []).join("\n")) return;
  delete all[session];
  all[session] = next;
  const keys = Object.keys(all);
  for (const k of keys.slice(0, Math.max(0, keys.length - KNOWN_SESSIONS))) delete all[k];
  localStorage.setItem(KNOWN_KEY, JSON.stringify(all));
}

// A session's gateway usage, asked with the ids seen for it before; the ids
// this answer counted are kept for the next ask.
export async function sessionUsage(args: { cwd: string; id: string; key: string; host?: string }) {
  const u = await invoke("corvex_usage", { ...args, known: knownIds(args.key) });
  rememberIds(args.key, Array.isArray(u.cv_ids) ? u.cv_ids : []);
  return u;
}
