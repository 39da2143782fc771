// What the work cost day by day, as this computer saw it: every read of the
// team's usage and of the token account leaves a reading, kept in the
// logbook's state document, and the charts draw the differences between
// readings (the cloud gives totals, not a history).
import type { UsageDoc } from "../bridge/commands/usage";
import { DAY_MS, dayOf, type Columns } from "./chart";

export const DAYS_KEPT = 90;
export const SESSIONS_KEPT = 300;

export interface UsageHistory {
  // UTC day start (ms, as text) -> credit used at that day's first and last reading
  credit: Record<string, { first: number; last: number }>;
  // UTC day start -> tokens this app's sessions used that day
  tokens: Record<string, number>;
  // session key -> its total at the last reading
  seen: Record<string, number>;
}

export function emptyHistory(): UsageHistory {
  return { credit: {}, tokens: {}, seen: {} };
}

function numbers(v: unknown): Record<string, number> {
  const out: Record<string, number> = {};
  if (v && typeof v === "object" && !Array.isArray(v))
    for (const [k, x] of Object.entries(v as Record<string, unknown>)) if (typeof x === "number" && Number.isFinite(x) && x >= 0) out[k] = x;
  return out;
}

// The history out of the logbook's state document (whatever it holds).
export function historyOf(state: unknown): UsageHistory {
  const h = state && typeof state === "object" ? (state as Record<string, unknown>).usage_history : null;
  if (!h || typeof h !== "object") return emptyHistory();
  const o = h as Record<string, unknown>;
  const credit: UsageHistory["credit"] = {};
  if (o.credit && typeof o.credit === "object")
    for (const [k, v] of Object.entries(o.credit as Record<string, unknown>)) {
      const r = v as { first?: unknown; last?: unknown } | null;
      if (r && typeof r.first === "number" && typeof r.last === "number") credit[k] = { first: r.first, last: r.last };
    }
  return { credit, tokens: numbers(o.tokens), seen: numbers(o.seen) };
}

// Model credit used so far in micro-dollars, or null when the read says not.
export function creditUsed(doc: UsageDoc | null | undefined): number | null {
  if (!doc?.ok) return null;
  const row = doc.quotas.find((q) => q.resource === "model_credit_usd_micros");
  if (row) return row.used;
  const c = doc.model_credit;
  if (c && typeof c.limit_usd_micros === "number" && typeof c.left_usd_micros === "number" && c.limit_usd_micros > 0) return Math.max(0, c.limit_usd_micros - c.left_usd_micros);
  return null;
}

function trim<T>(days: Record<string, T>, now: number): Record<string, T> {
  const oldest = dayOf(now) - (DAYS_KEPT - 1) * DAY_MS;
  return Object.fromEntries(Object.entries(days).filter(([k]) => Number(k) >= oldest));
}

export function recordCredit(h: UsageHistory, at: number, used: number): UsageHistory {
  const day = String(dayOf(at));
  const was = h.credit[day];
  return { ...h, credit: trim({ ...h.credit, [day]: { first: was ? was.first : used, last: used } }, at) };
}

// Each session's growth since the last reading counts for today. A session
// first seen on a later reading began since, so all of it counts; on the
// very first reading nothing does (those tokens were spent before).
export function recordTokens(h: UsageHistory, at: number, totals: readonly { key: string; total: number }[], firstReading: boolean): UsageHistory {
  const day = String(dayOf(at));
  let grown = 0;
  const seen = { ...h.seen };
  for (const s of totals) {
    if (!Number.isFinite(s.total) || s.total < 0) continue;
    const before = seen[s.key];
    if (before === undefined) grown += firstReading ? 0 : s.total;
    else if (s.total > before) grown += s.total - before;
    seen[s.key] = Math.max(before ?? 0, s.total);
  }
  const keys = Object.keys(seen);
  for (const k of keys.slice(0, Math.max(0, keys.length - SESSIONS_KEPT))) delete seen[k];
  return { credit: h.credit, seen, tokens: trim({ ...h.tokens, [day]: (h.tokens[day] ?? 0) + grown }, at) };
}

function dayRange(keys: string[]): number[] {
  const days = keys.map(Number).filter(Number.isFinite).sort((a, b) => a - b);
  if (!days.length) return [];
  const out: number[] = [];
  for (let d = days[0]!; d <= days[days.length - 1]!; d += DAY_MS) out.push(d);
  return out;
}

// Dollars spent per day: the day's last reading less the last reading
// before it; a reading below the one before is a new period (the credit was
// reset), whose spend is its own reading. A day without a reading is a gap.
export function spendColumns(h: UsageHistory): Columns {
  const days = dayRange(Object.keys(h.credit));
  let previous: number | null = null;
  const values = days.map((d) => {
    const r = h.credit[String(d)];
    if (!r) return null;
    const base = previous === null ? r.first : previous;
    const spent = r.last >= base ? r.last - base : r.last;
    previous = r.last;
    return spent / 1e6;
  });
  return days.length ? { x: days.map((d) => d / 1000), series: [{ label: "model credit ($)", values }] } : { x: [], series: [] };
}

export function tokenColumns(h: UsageHistory): Columns {
  const days = dayRange(Object.keys(h.tokens));
  return days.length ? { x: days.map((d) => d / 1000), series: [{ label: "tokens", values: days.map((d) => h.tokens[String(d)] ?? 0) }] } : { x: [], series: [] };
}
