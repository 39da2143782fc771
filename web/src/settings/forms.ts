// The Settings forms as plain values: what the person typed turned into what
// the native side takes, with the sentence for what cannot be sent.
import type { Role, RoleRegistry } from "../bridge/commands/roles";

// One item per non-empty line, trimmed.
export function lines(text: string): string[] {
  return text
    .split("\n")
    .map((l) => l.trim())
    .filter((l) => l !== "");
}

// ---- Roles ----

export type { Role, RoleRegistry };


export function replaceRole(reg: RoleRegistry, id: string, patch: Partial<Role>): RoleRegistry {
  return { ...reg, roles: reg.roles.map((r) => (r.id === id ? { ...r, ...patch } : r)) };
}

export function withStages(role: Role, stages: string[]): Partial<Role> {
  if (!role.profile) return {};
  return { profile: { ...role.profile, stages } };
}

// The path classes a rights profile names, in the catalogue's order.
export const PATH_CLASSES = [
  "repo", "vault", "team", "own_worktree", "locked", "spec", "tests", "design", "docs", "knowledge",
  "release_notes", "drafts", "review_records", "task_notes", "decisions", "sandbox", "candidate_diff", "role_of_target", "log",
] as const;

export type PathList = "read" | "write" | "deny_write";

// The profile's classes of one list, as texts (a missing list is empty).
export function classesOf(role: Role, list: PathList): string[] {
  const v = role.profile?.[list];
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
}

// One path class added to or taken from one list of the profile. The list
// keeps its order and any class this page does not know; each class once.
export function withPathClass(role: Role, list: PathList, cls: string, on: boolean): Partial<Role> {
  if (!role.profile) return {};
  const had = classesOf(role, list);
  const next = on ? (had.includes(cls) ? had : [...had, cls]) : had.filter((c) => c !== cls);
  return { profile: { ...role.profile, [list]: next } };
}

export function withDelivers(role: Role, delivers: string): Partial<Role> {
  if (!role.profile) return {};
  return { profile: { ...role.profile, delivers } };
}

// A copy of a role under a free id: "<id>-copy", then "-copy-2", …
export function copyRole(reg: RoleRegistry, id: string): RoleRegistry {
  const from = reg.roles.find((r) => r.id === id);
  if (!from) return reg;
  const ids = new Set(reg.roles.map((r) => r.id));
  let fresh = `${id}-copy`;
  for (let n = 2; ids.has(fresh); n++) fresh = `${id}-copy-${n}`;
  const copy: Role = { ...from, id: fresh, name: `${from.name} (copy)` };
  delete copy.source;
  return { ...reg, roles: [...reg.roles, copy] };
}

export function removeRole(reg: RoleRegistry, id: string): RoleRegistry {
  return { ...reg, roles: reg.roles.filter((r) => r.id !== id) };
}

// ---- MCP servers ----

export interface ServerForm {
  name: string;
  agent: string;
  scope: string;
  transport: "stdio" | "http" | "sse";
  command: string;
  args: string; // one argument per line
  url: string;
  env: string; // NAME=value per line
  headers: string; // Name: value per line
}

export interface ServerSpec {
  transport: string;
  command?: string;
  args?: string[];
  url?: string;
  env: [string, string][];
  headers: [string, string][];
}

function pairs(text: string, sep: string, what: string): [string, string][] | string {
  const out: [string, string][] = [];
  for (const l of lines(text)) {
    const at = l.indexOf(sep);
    if (at <= 0) return `Write each ${what} as NAME${sep}value.`;
    out.push([l.slice(0, at).trim(), l.slice(at + sep.length).trim()]);
  }
  return out;
}

// The server definition plugins_mcp_add takes, or the sentence of what is missing.
export function serverDefinition(f: ServerForm): ServerSpec | string {
  if (!f.name.trim()) return "Give the server a name.";
  const env = pairs(f.env, "=", "variable");
  if (typeof env === "string") return env;
  const headers = pairs(f.headers, ":", "header");
  if (typeof headers === "string") return headers;
  if (f.transport === "stdio") {
    if (!f.command.trim()) return "Name the program that starts the server.";
    return { transport: "stdio", command: f.command.trim(), args: lines(f.args), env, headers: [] };
  }
  if (!f.url.trim()) return "Give the server's address.";
  return { transport: f.transport, url: f.url.trim(), env: [], headers };
}

// Removals wait five seconds for an undo: what is pending, by server key.
export interface Pending {
  key: string;
  agent: string;
  scope: string;
  name: string;
  due: number;
}

export function serverKey(s: { agent: string; scope: string; name: string }): string {
  return `${s.agent}\u0000${s.scope}\u0000${s.name}`;
}

export function stillUndoable(p: Pending, now: number): boolean {
  return now < p.due;
}

// ---- Skills ----

// The agents a skill can be added to, by id, with the names the person knows.
export const SKILL_AGENTS = { claude: "Claude Code", codex: "Codex" } as const;
export type SkillAgent = keyof typeof SKILL_AGENTS;

export interface SkillForm {
  agent: string;
  scope: "user" | "project";
  cwd: string; // the project, for a project's skill
  source: string;
}

// What plugins_skill_add takes, or the sentence of what is missing.
export function skillArgs(f: SkillForm): { agent: string; scope: string; source: string; cwd?: string } | string {
  const source = f.source.trim();
  if (!source) return "Choose the skill's folder.";
  if (!source.startsWith("/")) return "Pick a folder.";
  if (f.scope === "project") {
    if (!f.cwd.trim()) return "Choose the project to add the skill to.";
    return { agent: f.agent, scope: "project", source, cwd: f.cwd.trim() };
  }
  return { agent: f.agent, scope: "user", source };
}

// ---- API keys ----

// A key as typed: trimmed; refused when it holds white space inside (a pasted
// line break or two keys at once).
export function keyToSend(typed: string): string | { refused: string } {
  const k = typed.trim();
  if (!k) return { refused: "Paste the key first." };
  if (/\s/.test(k)) return { refused: "The key has spaces or line breaks in it; paste only the key." };
  return k;
}
