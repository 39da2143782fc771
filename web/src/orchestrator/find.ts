// Shared pieces of the tool handlers: the refusal a handler throws, reading
// arguments, finding a session or project by what the Orchestrator calls
// it, and keeping an answer inside its token budget.
import type { Session } from "../state/sessions";
import { sessions } from "../state/sessions";
import { needs } from "../state/needs";
import { knownProjects as knownProjectsOf } from "../state/projects";
import { orch } from "./store";
import { clip } from "../state/text";

// A refusal: its message goes back to the caller word for word.
export class ToolError extends Error {}

export const refuse = (sentence: string): never => {
  throw new ToolError(sentence);
};

export type Args = Record<string, unknown>;

export function str(a: Args, key: string): string {
  const v = a[key];
  return typeof v === "string" ? v.trim() : "";
}

export function need(a: Args, key: string): string {
  const v = str(a, key);
  if (!v) refuse(`${key} is required.`);
  return v;
}

export function int(a: Args, key: string, dflt: number, min: number, max: number): number {
  const v = a[key];
  const n = typeof v === "number" && Number.isFinite(v) ? Math.trunc(v) : typeof v === "string" && /^\d+$/.test(v.trim()) ? Number(v.trim()) : dflt;
  return Math.min(max, Math.max(min, n));
}

export const bool = (a: Args, key: string): boolean => a[key] === true;

export const baseName = (p: string): string => p.replace(/\/+$/, "").split("/").pop() ?? p;

export function projectOf(s: Session): string {
  return s.projectRoot ?? s.cwd;
}

// The roots the person gave folders or rules to (a project allowed without
// asking among them).
export function ruledRoots(): string[] {
  return [...Object.keys(orch.folders), ...Object.keys(orch.rules.authority), ...Object.keys(orch.rules.priority), ...orch.rules.allowWithout];
}

// The projects the app knows: every session's project, and those the person
// gave rules or folders to.
export function knownProjects(): { root: string; name: string; host?: string }[] {
  return knownProjectsOf(ruledRoots());
}

// A project by name or root; an absolute path that no project knows is
// taken as it is when `loose`.
export function findProject(ref: string, loose = false): { root: string; name: string; host?: string } {
  const r = ref.trim().replace(/(.)\/+$/, "$1");
  if (!r) refuse("project is required.");
  const all = knownProjects();
  const hit = all.find((p) => p.root === r) ?? all.filter((p) => p.name.toLowerCase() === r.toLowerCase());
  if (!Array.isArray(hit)) return hit;
  if (hit.length === 1) return hit[0]!;
  if (hit.length > 1) refuse(`Two projects are named "${r}": ${hit.map((p) => p.root).join(", ")}; use its root.`);
  if (loose && r.startsWith("/")) return { root: r, name: baseName(r) };
  return refuse(`No project "${r}" in this app; cloud_projects lists them.`);
}

// The state word the Orchestrator reads.
export function stateWord(s: Session): string {
  const waiting = needs.items.filter((n) => n.sessionId === s.id);
  if (waiting.some((n) => n.kind === "permission")) return "needs approval";
  if (waiting.some((n) => n.kind === "question")) return "needs an answer";
  switch (s.state) {
    case "starting":
    case "working":
      return "working";
    case "idle":
      return "ready";
    case "done":
      return "done";
    case "failed":
      return "error";
    default:
      return "ended";
  }
}

export function oneLine(text: string, max = 160): string {
  const line = text.replace(/\s+/g, " ").trim();
  return clip(line, max);
}

export function cut(text: string, max: number): string {
  return clip(text, max);
}

export function since(at: number, now = Date.now()): string {
  const m = Math.max(0, Math.round((now - at) / 60000));
  if (m < 60) return `${m} min`;
  const h = Math.floor(m / 60);
  return h < 48 ? `${h} h ${m % 60} min` : `${Math.floor(h / 24)} d`;
}

// About four characters a token, as the cap of the heavy read tools counts.
export const tokensOf = (value: unknown): number => Math.ceil(JSON.stringify(value).length / 4);

export const DEFAULT_CAP = 8000;

export function capOf(a: Args): number {
  const m = a._max_tokens;
  return typeof m === "number" && m > 0 ? Math.min(m, DEFAULT_CAP) : DEFAULT_CAP;
}

// Drops items of `answer[list]` from its end until the answer fits `cap`;
// a cut answer says so in `more`.
export function fit<T extends Record<string, unknown>>(answer: T, list: keyof T, cap: number, more: string): T {
  const items = answer[list];
  if (!Array.isArray(items)) return answer;
  let out = { ...answer } as T;
  if (tokensOf(out) <= cap) return out;
  // The most items that fit, found by halving rather than one by one.
  let lo = 0;
  let hi = items.length;
  while (lo < hi) {
    const mid = Math.ceil((lo + hi) / 2);
    if (tokensOf({ ...answer, [list]: items.slice(0, mid), more: "" }) + 40 <= cap) lo = mid;
    else hi = mid - 1;
  }
  out = { ...answer, [list]: items.slice(0, lo), more: `${items.length - lo} more left out (the ${cap}-token cap): ${more}` };
  return out;
}
