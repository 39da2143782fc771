// Turning what the usage reads answer into the aligned columns a chart
// draws: one x column (seconds, as uPlot takes time) and one column per
// series, every column the same length, gaps as null.

export interface Columns {
  x: number[];
  series: { label: string; values: (number | null)[] }[];
}

export const DAY_MS = 86_400_000;

// The start of the UTC day holding `ms`.
export function dayOf(ms: number): number {
  return Math.floor(ms / DAY_MS) * DAY_MS;
}

// Sums `value` of each item into its UTC day and its group, one column per
// group (largest total first, at most `maxGroups`, the rest as "other"),
// every day from the first to the last present even when nothing happened
// on it (a zero, so the line does not jump over quiet days).
export function perDay<T>(
  items: readonly T[],
  at: (item: T) => number | null,
  group: (item: T) => string,
  value: (item: T) => number,
  maxGroups = 6,
): Columns {
  const sums = new Map<string, Map<number, number>>();
  const totals = new Map<string, number>();
  let first = Infinity;
  let last = -Infinity;
  for (const item of items) {
    const t = at(item);
    if (t === null || !Number.isFinite(t)) continue;
    const v = value(item);
    if (!Number.isFinite(v)) continue;
    const d = dayOf(t);
    first = Math.min(first, d);
    last = Math.max(last, d);
    const g = group(item);
    let row = sums.get(g);
    if (!row) sums.set(g, (row = new Map()));
    row.set(d, (row.get(d) ?? 0) + v);
    totals.set(g, (totals.get(g) ?? 0) + v);
  }
  if (first === Infinity) return { x: [], series: [] };
  const days: number[] = [];
  for (let d = first; d <= last; d += DAY_MS) days.push(d);
  const ranked = [...totals.entries()].sort((a, b) => b[1] - a[1] || a[0].localeCompare(b[0])).map(([g]) => g);
  const kept = ranked.slice(0, maxGroups);
  const rest = ranked.slice(maxGroups);
  const column = (groups: string[]) => days.map((d) => groups.reduce((s, g) => s + (sums.get(g)?.get(d) ?? 0), 0));
  const series = kept.map((g) => ({ label: g, values: column([g]) as (number | null)[] }));
  if (rest.length) series.push({ label: "other", values: column(rest) });
  return { x: days.map((d) => d / 1000), series };
}

// Totals by a key for a bar chart, largest first, at most `max` bars.
export function totalsBy<T>(items: readonly T[], key: (item: T) => string, value: (item: T) => number, max = 12): { labels: string[]; values: number[] } {
  const sums = new Map<string, number>();
  for (const item of items) {
    const v = value(item);
    if (!Number.isFinite(v) || v <= 0) continue;
    const k = key(item);
    sums.set(k, (sums.get(k) ?? 0) + v);
  }
  const rows = [...sums.entries()].sort((a, b) => b[1] - a[1] || a[0].localeCompare(b[0])).slice(0, max);
  return { labels: rows.map((r) => r[0]), values: rows.map((r) => r[1]) };
}

// The tokens of a usage block: input, output and the cache reads and writes.
export function tokensOf(t: unknown): number {
  if (!t || typeof t !== "object") return 0;
  const o = t as Record<string, unknown>;
  let sum = 0;
  for (const k of ["input", "output", "cache_read", "cache_write"]) {
    const v = o[k];
    if (typeof v === "number" && Number.isFinite(v) && v > 0) sum += v;
  }
  return sum;
}

// 1234567 -> "1.2M"; for labels on axes and totals.
export function compact(n: number): string {
  const a = Math.abs(n);
  if (a >= 1e9) return `${(n / 1e9).toFixed(1)}B`;
  if (a >= 1e6) return `${(n / 1e6).toFixed(1)}M`;
  if (a >= 1e4) return `${(n / 1e3).toFixed(1)}k`;
  if (a < 10 && !Number.isInteger(n)) return n.toFixed(1);
  return String(Math.round(n));
}

// A day as an axis label: "Dec 17".
export function dayLabel(seconds: number): string {
  const d = new Date(seconds * 1000);
  return `${["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"][d.getUTCMonth()]} ${d.getUTCDate()}`;
}

// Bytes as the person reads sizes.
export function bytes(n: number): string {
  const units = ["B", "KB", "MB", "GB", "TB"];
  let v = n;
  let u = 0;
  while (Math.abs(v) >= 1000 && u < units.length - 1) {
    v /= 1000;
    u++;
  }
  return `${u === 0 ? v : Number(v.toFixed(1))} ${units[u]}`;
}

// A quota figure in the unit its resource name says.
export function figure(resource: string, n: number): string {
  if (resource.endsWith("_bytes")) return bytes(n);
  if (resource.endsWith("_usd_micros")) return usd(n);
  return compact(n);
}

// Micro-dollars as the person reads money.
export function usd(micros: number): string {
  return `$${(micros / 1e6).toFixed(2)}`;
}

const QUOTA_NAMES: Record<string, string> = {
  registered_instances: "Computers registered",
  connected_instances: "Computers connected",
  private_vaults: "Private vaults",
  storage_bytes: "Storage",
  transfer_bytes: "Transfer",
  bus_messages: "Bus messages",
  model_credit_usd_micros: "Model credit",
};

// A quota's name as the person reads it.
export function quotaName(resource: string): string {
  if (QUOTA_NAMES[resource]) return QUOTA_NAMES[resource];
  const words = resource.replace(/_(usd_micros|bytes)$/, "").replace(/_/g, " ");
  return words.charAt(0).toUpperCase() + words.slice(1);
}

const READ_CODES: Record<string, string> = {
  not_offered: "Your Corvex does not offer this here.",
  unavailable: "Corvex did not answer; look again in a moment.",
  unreadable: "Corvex answered with something this page cannot read.",
  no_service: "Corvex's service is not running.",
};

// Why the team's usage is not shown: the sentence for a code the page knows,
// else the plain fact; never the bare code.
export function usageAbsent(code: unknown): string {
  const known = typeof code === "string" ? READ_CODES[code] : undefined;
  return known ?? "Your team's cloud gives no usage here.";
}

// How a session's tokens were counted, by the attribution of its proxy line.
const COUNTED: Record<string, string> = {
  proxy: "by the gateway",
  not_via_proxy: "not counted: the session did not go through the gateway",
  not_attributed: "not counted: the gateway did not tie them to this session",
  unknown: "not counted: how the session was attached is not known",
};

export function countedText(attribution: string): string {
  return COUNTED[attribution] ?? "not counted";
}

// Why a read shows nothing: its sentence, else one for its code.
export function notShown(doc: { ok?: unknown; error?: unknown; code?: unknown }): string {
  if (typeof doc.error === "string" && doc.error.trim()) return doc.error;
  if (typeof doc.code === "string") return READ_CODES[doc.code] ?? `Not available (${doc.code}).`;
  return "Not available.";
}
