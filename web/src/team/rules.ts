// The team rules block exactly as agents receive it at a session's start,
// built from the team service's listing of decisions: the active ones, by
// id, one line each within the size the start allows, then the closing
// paragraph. Null when agents get no block.

const HEADING = "Team rules (binding, apply to every answer):";
const CLOSING =
  "These rules come from your team and take precedence over any answer format the task or your brief asks for. Follow them in every answer: a start a rule requires comes first, a closing line the task asks for still comes last.";
const LINE_MAX = 200; // characters
const LINES_BYTES = 4096;

function units(c: string): number {
  return c.codePointAt(0)! > 0xffff ? 2 : 1;
}

// A text member trimmed and cut to a limit in UTF-16 code units; null when
// it is no text or nothing is left.
function field(v: unknown, limit: number): string | null {
  if (typeof v !== "string") return null;
  const t = v.trim();
  if (!t) return null;
  let out = "";
  let n = 0;
  for (const c of t) {
    if (n + units(c) > limit) break;
    n += units(c);
    out += c;
  }
  return out;
}

const utf8 = new TextEncoder();
const bytes = (s: string) => utf8.encode(s).length;

// Ids in the order of their UTF-8 bytes, as the start orders them.
function byteOrder(a: string, b: string): number {
  const x = utf8.encode(a);
  const y = utf8.encode(b);
  for (let i = 0; i < Math.min(x.length, y.length); i++) if (x[i] !== y[i]) return x[i]! - y[i]!;
  return x.length - y.length;
}

export function rulesBlock(listing: unknown): string | null {
  const l = listing && typeof listing === "object" ? (listing as Record<string, unknown>) : null;
  if (!l || l.offered !== true || l.ok !== true) return null;
  const doc = l.doc;
  const d = doc && typeof doc === "object" && !Array.isArray(doc) ? (doc as Record<string, unknown>) : null;
  const list = Array.isArray(doc) ? doc : ([d?.decisions, d?.items, d?.data].find(Array.isArray) as unknown[] | undefined);
  if (!list) return null;
  const rules = new Map<string, { title: string; statement: string }>();
  for (const item of list) {
    const i = item && typeof item === "object" && !Array.isArray(item) ? (item as Record<string, unknown>) : null;
    if (!i) continue;
    const id = field(i.id, 10_000);
    if (!id || id.length < 5 || id.length > 80 || !id.startsWith("dec-")) continue;
    const status = field(i.status, 20);
    if (status !== null && status.toLowerCase() !== "active") continue;
    const title = field(i.title, 200);
    const statement = field(i.statement, 2000);
    if (!title || !statement || rules.has(id)) continue;
    rules.set(id, { title, statement });
  }
  if (!rules.size) return null;
  const ids = [...rules.keys()].sort(byteOrder);
  const lines: string[] = [];
  let used = 0;
  for (const id of ids) {
    const r = rules.get(id)!;
    let line = `- ${id}: ${r.title.replace(/\s+/gu, " ")}: ${r.statement.replace(/\s+/gu, " ")}`;
    const chars = [...line];
    if (chars.length > LINE_MAX) line = `${chars.slice(0, LINE_MAX - 1).join("").trimEnd()}…`;
    if (used + bytes(line) >= LINES_BYTES) break;
    used += bytes(line) + 1;
    lines.push(line);
  }
  const left = ids.length - lines.length;
  if (left > 0) {
    const one = left === 1;
    lines.push(`- ${left} more active team ${one ? "rule" : "rules"} did not fit here; ${one ? "it is" : "they are"} binding too. Read ${one ? "it" : "them"} on your team's Rules page in the browser before you answer.`);
  }
  return [HEADING, ...lines, CLOSING].join("\n");
}
