// A sub-agent's brief as the companion packed it, laid out for reading:
// its text when it has one, else one section per member, with lists as
// lists and nested records as "name: value" lines, never as raw JSON.

export interface PackSection {
  title: string;
  lines: string[];
}

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

const heading = (k: string) => {
  const w = k.replace(/[_-]+/g, " ").trim();
  return w.charAt(0).toUpperCase() + w.slice(1);
};

// A value on one line: texts as they are, yes/no, numbers, a record's members, a list's items.
function line(v: unknown): string {
  if (v === null || v === undefined) return "—";
  if (typeof v === "string") return v;
  if (typeof v === "boolean") return v ? "yes" : "no";
  if (typeof v === "number") return String(v);
  if (Array.isArray(v)) return v.map(line).join(", ");
  return Object.entries(v as Record<string, unknown>)
    .map(([k, x]) => `${heading(k)}: ${line(x)}`)
    .join(" · ");
}

function linesOf(v: unknown): string[] {
  if (Array.isArray(v)) return v.map(line);
  if (isRecord(v)) return Object.entries(v).map(([k, x]) => `${heading(k)}: ${line(x)}`);
  if (typeof v === "string") return v.split("\n");
  return [line(v)];
}

const TEXT_KEYS = ["brief", "message", "summary", "text"];

// The brief's own text, when the pack carries one, and its other members as sections.
export function packView(pack: unknown, text: string): { text: string | null; sections: PackSection[] } {
  if (!isRecord(pack)) return { text: text.trim() || null, sections: Array.isArray(pack) ? [{ title: "Items", lines: linesOf(pack) }] : [] };
  const key = TEXT_KEYS.find((k) => typeof pack[k] === "string" && (pack[k] as string).trim());
  const sections: PackSection[] = [];
  for (const [k, v] of Object.entries(pack)) {
    if (k === key || v === null || v === undefined || (Array.isArray(v) && !v.length)) continue;
    sections.push({ title: heading(k), lines: linesOf(v) });
  }
  return { text: key ? (pack[key] as string).trim() : null, sections };
}
