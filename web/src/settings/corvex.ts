import { clip } from "../state/text";
// The companion's documents as rows a person reads, and its fixed actions.

export const QUIET_ACTIONS = [
  { id: "service-start", title: "Start the service" },
  { id: "service-stop", title: "Stop the service" },
  { id: "service-enable", title: "Start it with the computer" },
  { id: "service-disable", title: "Do not start it with the computer" },
  { id: "proxy-start", title: "Start the proxy" },
  { id: "proxy-stop", title: "Stop the proxy" },
  { id: "secrets-on", title: "Turn on secret scanning" },
  { id: "telemetry-on", title: "Turn on telemetry" },
  { id: "telemetry-off", title: "Turn off telemetry" },
] as const;

const LONG = 160;

function label(key: string): string {
  const k = key.replace(/_/g, " ");
  return k.charAt(0).toUpperCase() + k.slice(1);
}

function short(v: unknown): string {
  if (v === null || v === undefined) return "—";
  if (typeof v === "boolean") return v ? "yes" : "no";
  if (typeof v === "string") return v || "—";
  if (typeof v === "number") return String(v);
  if (Array.isArray(v)) {
    if (v.length === 0) return "none";
    if (v.every((x) => typeof x !== "object" || x === null)) return v.map(short).join(", ");
  }
  const text = JSON.stringify(v);
  return clip(text, LONG + 1);
}

// Rows of [label, text]; nested objects of one level are flattened as
// "Outer · inner" so a status document reads as a list.
export function factRows(doc: unknown): [string, string][] {
  if (doc === null || doc === undefined) return [];
  if (typeof doc !== "object" || Array.isArray(doc)) return [["Answer", short(doc)]];
  const rows: [string, string][] = [];
  for (const [k, v] of Object.entries(doc as Record<string, unknown>)) {
    if (v && typeof v === "object" && !Array.isArray(v)) {
      for (const [k2, v2] of Object.entries(v as Record<string, unknown>)) rows.push([`${label(k)} · ${k2.replace(/_/g, " ")}`, short(v2)]);
    } else {
      rows.push([label(k), short(v)]);
    }
  }
  return rows;
}

export function monthOf(d: Date): string {
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}`;
}

export interface LocalRule {
  id: string;
  name: string;
  match: string;
  action: string;
  level: "project" | "personal";
  waits_for_cloud: boolean;
}

type Doc = Record<string, unknown>;
const obj = (v: unknown): Doc | null => (v && typeof v === "object" && !Array.isArray(v) ? (v as Doc) : null);

// The layer object of a policy layers answer: policy_layers carries the
// companion's document under "doc"; a document itself has it at its top or
// under "layers".
function layer(answer: unknown, level: string): Doc | null {
  const a = obj(answer);
  const d = a && a.available === true ? obj(a.doc) : a;
  return obj(d?.[level]) ?? obj(obj(d?.layers)?.[level]);
}

export function layerRevision(doc: unknown, level: "project" | "personal"): string | null {
  const r = layer(doc, level)?.revision;
  return typeof r === "string" ? r : null;
}

// The rules a person may change here: the project's and the personal ones.
export function localRules(doc: unknown): LocalRule[] {
  const out: LocalRule[] = [];
  for (const level of ["project", "personal"] as const) {
    const rules = layer(doc, level)?.rules;
    if (!Array.isArray(rules)) continue;
    for (const r of rules) {
      const o = obj(r);
      if (!o) continue;
      const str = (k: string) => (typeof o[k] === "string" ? (o[k] as string) : "");
      out.push({ id: str("id"), name: str("name"), match: str("match"), action: str("action"), level, waits_for_cloud: o.waits_for_cloud === true });
    }
  }
  return out;
}
