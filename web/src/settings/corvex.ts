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
  return text.length > LONG ? `${text.slice(0, LONG)}…` : text;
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
