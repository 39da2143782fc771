// What the Intel pane asks the companion and how its answers read: the
// reading calls it offers (each a tool and an action the native side lets
// through, with only the arguments that call takes), the arguments built from
// the form, and an answer turned into rows that open a file at its line,
// figures with their units and dates, and sentences.
import type { IntelCaps } from "../bridge/commands/gateway";
import { momentText } from "../ui/failures";

export interface IntelField {
  name: string;
  label: string;
  kind: "text" | "long" | "count";
  need?: string; // the sentence when it is left empty; absent: optional
}

export interface IntelQuery {
  id: string;
  label: string;
  group: string;
  tool: string;
  action: string | null; // null: the tool takes no action (composed context)
  fields: IntelField[];
  fixed?: Record<string, string>;
}

const depth: IntelField = { name: "depth", label: "Depth", kind: "count" };

export const INTEL_QUERIES: readonly IntelQuery[] = [
  { id: "semantic", label: "Search by meaning", group: "Search", tool: "ctx_search", action: "semantic", fields: [{ name: "query", label: "What to look for", kind: "text", need: "Say what to look for." }, { name: "path", label: "In folder", kind: "text" }, { name: "top_k", label: "At most", kind: "count" }] },
  { id: "symbol", label: "Find a symbol", group: "Search", tool: "ctx_search", action: "symbol", fields: [{ name: "name", label: "Symbol", kind: "text", need: "Give the symbol's name." }, { name: "path", label: "In folder", kind: "text" }, { name: "max_results", label: "At most", kind: "count" }] },
  { id: "callers", label: "Who calls it", group: "Call graph", tool: "ctx_callgraph", action: "callers", fields: [{ name: "symbol", label: "Symbol", kind: "text", need: "Give the symbol's name." }, { name: "file", label: "In file", kind: "text" }, depth] },
  { id: "callees", label: "What it calls", group: "Call graph", tool: "ctx_callgraph", action: "callees", fields: [{ name: "symbol", label: "Symbol", kind: "text", need: "Give the symbol's name." }, { name: "file", label: "In file", kind: "text" }, depth] },
  { id: "impact", label: "What a change touches", group: "Code graph", tool: "ctx_graph", action: "impact", fields: [{ name: "path", label: "File", kind: "text", need: "Give the file that changes." }, depth] },
  { id: "graph-status", label: "Code graph status", group: "Code graph", tool: "ctx_graph", action: "status", fields: [] },
  { id: "index-status", label: "Index status", group: "Index", tool: "ctx_index", action: "status", fields: [] },
  { id: "index-build", label: "Build the index", group: "Index", tool: "ctx_index", action: "build", fields: [] },
  { id: "timeline", label: "Knowledge timeline", group: "Knowledge", tool: "ctx_knowledge", action: "timeline", fields: [{ name: "category", label: "Category", kind: "text" }, { name: "key", label: "Key", kind: "text" }, { name: "query", label: "Words", kind: "text" }] },
  { id: "relations", label: "A fact's relations", group: "Knowledge", tool: "ctx_knowledge", action: "relations", fields: [{ name: "category", label: "Category", kind: "text", need: "Give the fact's category." }, { name: "key", label: "Key", kind: "text", need: "Give the fact's key." }] },
  { id: "providers", label: "Data sources", group: "Data sources", tool: "ctx_provider", action: "list", fields: [] },
  { id: "provider-status", label: "A data source's status", group: "Data sources", tool: "ctx_provider", action: "status", fields: [{ name: "provider", label: "Source", kind: "text", need: "Give the data source (for example github)." }] },
  { id: "provider-query", label: "A data source's snapshot", group: "Data sources", tool: "ctx_provider", action: "query", fields: [{ name: "provider", label: "Source", kind: "text", need: "Give the data source (for example github)." }, { name: "resource", label: "What", kind: "text" }, { name: "query", label: "Words", kind: "text" }, { name: "limit", label: "At most", kind: "count" }], fixed: { mode: "snapshot" } },
  { id: "compose", label: "Context for a task", group: "Context", tool: "ctx_compose", action: null, fields: [{ name: "task", label: "The task", kind: "long", need: "Describe the task." }] },
];

export const intelQuery = (id: string): IntelQuery => INTEL_QUERIES.find((q) => q.id === id) ?? INTEL_QUERIES[0]!;

// The arguments of one reading call from what the form holds, or the sentence
// that says what is missing or wrong. Empty optional fields are left out.
export function intelCall(q: IntelQuery, values: Record<string, string>): { tool: string; args: Record<string, unknown> } | { refused: string } {
  const args: Record<string, unknown> = q.action === null ? {} : { action: q.action };
  for (const f of q.fields) {
    const raw = (values[f.name] ?? "").trim();
    if (!raw) {
      if (f.need) return { refused: f.need };
      continue;
    }
    if (f.kind === "count") {
      if (!/^\d+$/.test(raw) || Number(raw) < 1) return { refused: `${f.label} is a whole number from 1.` };
      args[f.name] = Number(raw);
    } else args[f.name] = raw;
  }
  return { tool: q.tool, args: { ...args, ...q.fixed } };
}

// Why a reading call cannot be made here, or null when it can be tried.
// Without the companion's summary (still reading, or it failed) every call is
// tried and its refusal shown.
export function intelUnavailable(caps: IntelCaps | undefined, q: IntelQuery, host?: string): string | null {
  if (host) return "Intel reads projects on this computer through its Corvex; this project is on another computer.";
  if (!caps) return null;
  if (!caps.service) return "Intel needs Corvex, which is not installed on this computer.";
  if (Array.isArray(caps.tools) && !caps.tools.includes(q.tool)) return `The Corvex on this computer does not offer “${q.label}”.`;
  return null;
}

export interface IntelRow {
  label: string;
  file: string | null; // a path in the project, to open in the editor
  place: string | null; // how the place reads: "src/a.ts:12"
  line: number | null;
  detail: string;
}

export interface IntelShown {
  groups: { heading: string | null; rows: IntelRow[] }[];
  figures: { label: string; value: string }[];
  lines: string[];
}

// "files_indexed" and "lastBuild" as a person reads them.
export function keyLabel(key: string): string {
  const words = key
    .replace(/([a-z0-9])([A-Z])/g, "$1 $2")
    .replace(/[_-]+/g, " ")
    .trim()
    .toLowerCase();
  return words ? words[0]!.toUpperCase() + words.slice(1) : key;
}

// The label of a figure whose value carries its unit: "build_ms" is "Build".
const UNIT_SUFFIX = /(?<=[a-z0-9])(_ms|Ms|_millis|_secs?|_seconds|_bytes|Bytes|_pct|_percent)$/;
export const figureLabel = (key: string) => keyLabel(key.replace(UNIT_SUFFIX, ""));

const bytes = (n: number) => (n < 1024 ? `${n} bytes` : n < 1024 * 1024 ? `${(n / 1024).toFixed(1)} KB` : `${(n / 1024 / 1024).toFixed(1)} MB`);
const grouped = (n: number) => (Number.isInteger(n) ? n.toLocaleString("en-US") : String(Math.round(n * 1000) / 1000));

// One value with its unit, read from how its member is named; a moment as a
// date; yes or no for a switch.
export function figureText(key: string, value: unknown): string {
  if (typeof value === "boolean") return value ? "yes" : "no";
  const moment = momentText(key, value);
  if (moment !== null) return moment;
  if (typeof value === "number" && Number.isFinite(value)) {
    const k = key.toLowerCase();
    if (/(^|_)ms$|millis/.test(k) || /[a-z]Ms$/.test(key)) return value >= 1000 ? `${grouped(value / 1000)} s` : `${grouped(value)} ms`;
    if (/(^|_)(secs?|seconds)$/.test(k)) return `${grouped(value)} s`;
    if (/bytes$|(^|_)size$/.test(k)) return bytes(value);
    if (/(pct|percent)$/.test(k)) return `${grouped(value)} %`;
    return grouped(value);
  }
  return typeof value === "string" ? value : JSON.stringify(value);
}

// Members that say what the document is rather than what it holds.
// In a row, "kind" says what the symbol is (a function, a class) and stays.
const PLUMBING = new Set(["contract", "kind", "ok", "project_root", "projectRoot", "schema"]);
const ROW_PLUMBING = new Set(["contract", "ok", "project_root", "projectRoot"]);
const LABEL_KEYS = ["name", "symbol", "qualified_name", "title", "label", "statement", "text", "value", "id", "key"];
const FILE_KEYS = ["file", "path", "file_path", "filePath", "uri"];
const LINE_KEYS = ["line", "start_line", "line_start", "lineno", "startLine"];

// A path the editor can open: relative to the project, never climbing out.
export function projectPath(cwd: string, raw: string): string | null {
  let p = raw.trim().replace(/^file:\/\//, "");
  const root = cwd.replace(/\/+$/, "");
  if (p.startsWith("/")) {
    if (!root || !p.startsWith(`${root}/`)) return null;
    p = p.slice(root.length + 1);
  }
  while (p.startsWith("./")) p = p.slice(2);
  if (!p || p.split("/").includes("..")) return null;
  return p;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

function rowOf(item: unknown, cwd: string): IntelRow {
  if (!isObject(item)) return { label: typeof item === "string" ? item : JSON.stringify(item), file: null, place: null, line: null, detail: "" };
  const o = item;
  const used = new Set<string>();
  const pick = (from: Record<string, unknown>, keys: string[], ok: (v: unknown) => boolean) => {
    for (const k of keys)
      if (ok(from[k])) {
        if (from === o) used.add(k);
        return from[k];
      }
    return undefined;
  };
  const text = (v: unknown) => typeof v === "string" && v.trim() !== "";
  const positive = (v: unknown) => typeof v === "number" && Number.isInteger(v) && v > 0;
  // The place may be the item's own or that of a member ("location": {…}).
  const at = [o, ...Object.values(o).filter(isObject)].find((x) => pick(x, FILE_KEYS, text) !== undefined) ?? o;
  const fileRaw = pick(at, FILE_KEYS, text) as string | undefined;
  const lineRaw = (pick(at, LINE_KEYS, positive) ?? pick(o, LINE_KEYS, positive)) as number | undefined;
  const label = (pick(o, LABEL_KEYS, text) as string | undefined) ?? fileRaw ?? "";
  const line = lineRaw ?? null;
  const file = fileRaw ? projectPath(cwd, fileRaw) : null;
  const shownPath = fileRaw ? (file ?? fileRaw) : null;
  const detail = Object.entries(o)
    .filter(([k, v]) => !used.has(k) && !ROW_PLUMBING.has(k) && v !== null && (typeof v !== "object" || Array.isArray(v)) && !(Array.isArray(v) && v.some((x) => typeof x === "object")))
    .map(([k, v]) => (Array.isArray(v) ? `${keyLabel(k).toLowerCase()} ${v.join(", ")}` : `${figureLabel(k).toLowerCase()} ${figureText(k, v)}`))
    .join(" · ");
  return { label, file, line, place: shownPath ? (line ? `${shownPath}:${line}` : shownPath) : null, detail };
}

// "src/a.ts:12: export function run" and "src/a.ts:12:4 run" as a place;
// "(3 matches in 2 files)" and other lines stay sentences.
const PLACE_LINE = /^([^\s:()][^\s:]*):(\d+)(?::\d+)?(?::\s*|\s+-\s+|\s+|$)(.*)$/;

function fromText(text: string, cwd: string): IntelShown {
  const rows: IntelRow[] = [];
  const lines: string[] = [];
  for (const raw of text.split(/\r?\n/)) {
    const l = raw.trim();
    if (!l) continue;
    const m = PLACE_LINE.exec(l);
    if (m && (m[1]!.includes("/") || m[1]!.includes("."))) {
      const line = Number(m[2]);
      const file = projectPath(cwd, m[1]!);
      rows.push({ label: m[3]!.trim() || m[1]!, file, line, place: `${file ?? m[1]}:${line}`, detail: "" });
    } else lines.push(l);
  }
  return { groups: rows.length ? [{ heading: null, rows }] : [], figures: [], lines };
}

function fromObject(doc: Record<string, unknown>, cwd: string, into: IntelShown, prefix: string | null): void {
  for (const [k, v] of Object.entries(doc)) {
    if (PLUMBING.has(k) || v === null || v === undefined) continue;
    const named = (label: string) => (prefix ? `${prefix} · ${label.toLowerCase()}` : label);
    if (Array.isArray(v)) {
      into.groups.push({ heading: named(keyLabel(k)), rows: v.map((item) => rowOf(item, cwd)) });
    } else if (typeof v === "object") {
      fromObject(v as Record<string, unknown>, cwd, into, named(keyLabel(k)));
    } else if (typeof v === "string" && (v.includes("\n") || v.length > 100)) {
      into.lines.push(...v.split(/\r?\n/).map((l) => l.trim()).filter(Boolean));
    } else into.figures.push({ label: named(figureLabel(k)), value: figureText(k, v) });
  }
}

// A reading answer as the pane shows it.
export function intelShown(answer: { text: string; json: Record<string, unknown> | null }, cwd: string): IntelShown {
  if (answer.json) {
    const out: IntelShown = { groups: [], figures: [], lines: [] };
    fromObject(answer.json, cwd, out, null);
    return out;
  }
  const trimmed = answer.text.trim();
  if (trimmed.startsWith("[")) {
    try {
      const list: unknown = JSON.parse(trimmed);
      if (Array.isArray(list)) return { groups: [{ heading: null, rows: list.map((item) => rowOf(item, cwd)) }], figures: [], lines: [] };
    } catch {
      // Not a list after all: read as lines.
    }
  }
  return fromText(answer.text, cwd);
}
