// The sessions view's plain logic, without a page: the workspace document,
// the sidebar's rows, what an "agent-event" does to a session, and the
// start arguments. The components only render what these answer.
import type { AgentEnvelope } from "../bridge/events";
import type { Session, SessionKind, SessionState } from "../state/sessions";
import { isUnder } from "../state/paths";
import type { ConfirmOptions } from "../ui/dialog";

export interface Project {
  root: string;
  name: string;
  host?: string;
  collapsed?: boolean;
}

export interface SavedTab {
  key: string;
  kind: string;
  title: string;
  sessionId?: string;
  pane?: number;
  // What the tab's view needs to show it again (its folder, its file).
  data?: Record<string, unknown>;
}

export interface Layout {
  tabs: SavedTab[];
  active: [string | null, string | null];
  split: boolean;
}

export interface Workspace {
  projects: Project[];
  sessions: Session[];
  layout: Layout;
  // Members this view does not know, kept as they were.
  rest: Record<string, unknown>;
}

const EMPTY_LAYOUT: Layout = { tabs: [], active: [null, null], split: false };

// Session members that only mean something while the app runs.
const PASSING = ["pid", "termAgent", "quiet", "exitReason", "detached", "needs"] as const;

function obj(v: unknown): Record<string, unknown> | null {
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

function text(v: unknown): string | undefined {
  return typeof v === "string" && v !== "" ? v : undefined;
}

const KINDS: readonly SessionKind[] = ["terminal", "claude-stream", "acp"];

// Reads the workspace file's text; anything unreadable gives an empty
// workspace (a first start, or a file another version wrote).
export function readWorkspace(raw: string): Workspace {
  let doc: Record<string, unknown> | null = null;
  try {
    doc = obj(raw ? JSON.parse(raw) : null);
  } catch {
    doc = null;
  }
  if (!doc) return { projects: [], sessions: [], layout: { ...EMPTY_LAYOUT, tabs: [] }, rest: {} };
  const { projects, sessions, layout, ...rest } = doc;
  const ps: Project[] = [];
  for (const p of Array.isArray(projects) ? projects : []) {
    const o = obj(p);
    const root = text(o?.root);
    if (!o || !root || ps.some((x) => x.root === root && x.host === text(o.host))) continue;
    const project: Project = { root, name: text(o.name) ?? baseName(root) };
    if (text(o.host)) project.host = text(o.host);
    if (o.collapsed === true) project.collapsed = true;
    ps.push(project);
  }
  const ss: Session[] = [];
  for (const s of Array.isArray(sessions) ? sessions : []) {
    const o = obj(s);
    const id = text(o?.id);
    if (!o || !id || ss.some((x) => x.id === id)) continue;
    const kind = KINDS.includes(o.kind as SessionKind) ? (o.kind as SessionKind) : "terminal";
    const session: Session = {
      ...o,
      id,
      kind,
      agent: text(o.agent) ?? "shell",
      title: text(o.title) ?? id,
      cwd: typeof o.cwd === "string" ? o.cwd : "",
      state: "ended",
      createdAt: typeof o.createdAt === "number" ? o.createdAt : 0,
    };
    for (const k of PASSING) delete session[k];
    ss.push(session);
  }
  const l = obj(layout);
  const tabs: SavedTab[] = [];
  for (const t of Array.isArray(l?.tabs) ? (l!.tabs as unknown[]) : []) {
    const o = obj(t);
    const key = text(o?.key);
    const kind = text(o?.kind);
    if (!o || !key || !kind) continue;
    const tab: SavedTab = { key, kind, title: text(o.title) ?? key };
    if (text(o.sessionId)) tab.sessionId = text(o.sessionId);
    if (o.pane === 1) tab.pane = 1;
    const data = obj(o.data) ?? dataFromKey(kind, key);
    if (data) tab.data = data;
    tabs.push(tab);
  }
  const active = Array.isArray(l?.active) ? (l!.active as unknown[]) : [];
  return {
    projects: ps,
    sessions: ss,
    layout: {
      tabs,
      active: [text(active[0]) ?? null, text(active[1]) ?? null],
      split: l?.split === true && tabs.some((t) => t.pane === 1),
    },
    rest,
  };
}

// A tab saved by a build that kept no data: the tab kinds whose key holds
// their folder (and file) give it back from there.
const FOLDER_KINDS = new Set(["git", "files", "knowledge", "prs", "reviews"]);
export function dataFromKey(kind: string, key: string): Record<string, unknown> | undefined {
  if (!key.startsWith(`${kind}:`)) return undefined;
  const rest = key.slice(kind.length + 1);
  if (kind === "help") return rest ? { page: rest } : undefined;
  if (kind === "corvex-session") return rest ? { session: rest } : undefined;
  const colon = rest.indexOf(":");
  if (colon < 0) return undefined;
  const host = rest.slice(0, colon);
  const place = rest.slice(colon + 1);
  const on = host ? { host } : {};
  if (FOLDER_KINDS.has(kind)) return place ? { cwd: place, ...on } : undefined;
  if (kind === "file") {
    // "<cwd>:<path>": a folder of this kind has no colon in its name.
    const at = place.indexOf(":");
    if (at <= 0 || at === place.length - 1) return undefined;
    return { cwd: place.slice(0, at), path: place.slice(at + 1), ...on };
  }
  return undefined;
}

// The text saved: `sessions[].id` and `projects[].root` stay at the top,
// as the native side reads them there.
export function writeWorkspace(w: Workspace): string {
  const sessions = w.sessions.map((s) => {
    const out: Record<string, unknown> = { ...s };
    for (const k of PASSING) delete out[k];
    delete out.state;
    delete out.exitCode;
    return out;
  });
  return JSON.stringify({ ...w.rest, version: 1, projects: w.projects, sessions, layout: w.layout });
}

export function baseName(path: string): string {
  const parts = path.split(/[\\/]+/).filter(Boolean);
  return parts[parts.length - 1] ?? path;
}

// A session's name that no other session carries: the first is the name
// itself, the next ones are numbered from 2 ("Terminal · proj 2").
export function distinctName(name: string, taken: Iterable<string>): string {
  const used = new Set(taken);
  if (!used.has(name)) return name;
  let n = 2;
  while (used.has(`${name} ${n}`)) n++;
  return `${name} ${n}`;
}

// The run targets as the dialog offers them: each by its name, keyed by its
// place in the list (two files may name the same target, such as a "test"
// script beside a "test" make target), with its file beside the name only
// where the name alone does not tell them apart.
export interface TargetChoice {
  key: string;
  label: string;
  command: string;
}

export function targetChoices(targets: readonly { name: string; command: string; source: string }[]): TargetChoice[] {
  const count = new Map<string, number>();
  for (const t of targets) count.set(t.name, (count.get(t.name) ?? 0) + 1);
  return targets.map((t, i) => ({ key: String(i), label: (count.get(t.name) ?? 0) > 1 ? `${t.name} (${t.source})` : t.name, command: t.command }));
}

// The command of the chosen target, or none when nothing (or a target no
// longer listed) is chosen.
export function targetCommand(choices: readonly TargetChoice[], key: string): string | undefined {
  return key ? choices.find((c) => c.key === key)?.command : undefined;
}

export { isUnder };

// The project a session belongs to: the deepest project root holding its
// folder, on the same place.
export function projectOf(s: Session, projects: readonly Project[]): Project | undefined {
  let best: Project | undefined;
  for (const p of projects) {
    if ((p.host ?? "") !== (s.host ?? "")) continue;
    const hit = s.projectRoot ? s.projectRoot === p.root : isUnder(s.cwd, p.root);
    if (hit && (!best || p.root.length > best.root.length)) best = p;
  }
  return best;
}

export type Row =
  | { type: "project"; key: string; project: Project; count: number }
  | { type: "place"; key: string; project: Project; path: string; label: string; worktree: boolean }
  | { type: "session"; key: string; session: Session; depth: number };

// The sidebar as flat rows: projects, then within each the folder and its
// worktrees (a folder row only when the project has sessions in more than
// one), then their sessions, oldest first. Sessions outside every project
// come last under "Other folders"; the Orchestrator's conversations first,
// under "Orchestrator".
export function sidebarRows(projects: readonly Project[], sessions: readonly Session[]): Row[] {
  const rows: Row[] = [];
  const byProject = new Map<Project, Session[]>();
  const loose: Session[] = [];
  // The Orchestrator's conversations work in its own private folder, not
  // in a project: they stand together, first.
  const queens = sessions.filter((s) => s.orchestrator);
  if (queens.length) {
    rows.push({ type: "project", key: "p:orchestrator", project: { root: "", name: "Orchestrator" }, count: queens.length });
    for (const s of queens) rows.push({ type: "session", key: `s:${s.id}`, session: s, depth: 1 });
  }
  for (const s of sessions) {
    if (s.orchestrator) continue;
    const p = projectOf(s, projects);
    if (p) (byProject.get(p) ?? byProject.set(p, []).get(p)!).push(s);
    else loose.push(s);
  }
  const place = (s: Session) => (s.worktree as string | undefined) ?? s.cwd;
  for (const p of projects) {
    const list = byProject.get(p) ?? [];
    rows.push({ type: "project", key: `p:${p.host ?? ""}:${p.root}`, project: p, count: list.length });
    if (p.collapsed) continue;
    const places = new Map<string, Session[]>();
    for (const s of list) {
      const at = isUnder(place(s), p.root) && !s.worktree ? p.root : place(s);
      (places.get(at) ?? places.set(at, []).get(at)!).push(s);
    }
    const many = places.size > 1 || [...places.keys()].some((k) => k !== p.root);
    const order = [...places.keys()].sort((a, b) => (a === p.root ? -1 : b === p.root ? 1 : a.localeCompare(b)));
    for (const at of order) {
      if (many) {
        const worktree = at !== p.root;
        rows.push({
          type: "place",
          key: `f:${p.host ?? ""}:${at}`,
          project: p,
          path: at,
          label: worktree ? baseName(at) : "main folder",
          worktree,
        });
      }
      for (const s of places.get(at)!) rows.push({ type: "session", key: `s:${s.id}`, session: s, depth: many ? 2 : 1 });
    }
  }
  if (loose.length) {
    const other: Project = { root: "", name: "Other folders" };
    rows.push({ type: "project", key: "p:other", project: other, count: loose.length });
    for (const s of loose) rows.push({ type: "session", key: `s:${s.id}`, session: s, depth: 1 });
  }
  return rows;
}

// The sessions in sidebar order (for Ctrl+1–9 and j/k).
export function sessionOrder(rows: readonly Row[]): string[] {
  return rows.flatMap((r) => (r.type === "session" ? [r.session.id] : []));
}

export type { AgentEnvelope };

export interface EventEffect {
  patch: Partial<Session>;
  // A mark "needs you" to add (terminal permission or question) or a key to clear.
  need?: { key: string; kind: "permission" | "question"; title: string; detail: string };
  clear?: string[];
}

export function needKey(sessionId: string, requestId: string | null | undefined): string {
  return `terminal:${sessionId}:${requestId ?? "request"}`;
}

// What one event does to its session. `said` is the state the agent state
// heard the event say, where it said one. `terminal` says whether the
// session runs in a terminal: there a permission or a question has no card,
// so it marks the session "needs you" until the agent moves on past it.
export function effectOf(s: Session, env: AgentEnvelope, terminal: boolean, said?: SessionState): EventEffect {
  const e = env.event;
  const patch: Partial<Session> = {};
  if (env.agent_session_id && env.agent_session_id !== s.agentSessionId && s.kind !== "terminal")
    patch.agentSessionId = env.agent_session_id;
  const out: EventEffect = { patch };
  const reqId = "request_id" in e ? (e.request_id ?? null) : null;
  if (said) patch.state = said;
  switch (e.type) {
    case "tool_end":
      out.clear = [needKey(s.id, e.id)];
      break;
    case "turn_end":
    case "exit":
      out.clear = ["*"];
      break;
    case "needs_permission": {
      if (terminal && e.options.length === 0) {
        const tool = e.tool || "a tool";
        const detail = e.detail;
        out.need = {
          key: needKey(s.id, reqId),
          kind: "permission",
          title: `${s.title}: ${tool} asks permission`,
          detail: detail ? `${detail} — answer in the terminal` : "Answer in the terminal",
        };
        patch.state = "idle";
      }
      break;
    }
    case "question":
      if (terminal) {
        out.need = {
          key: needKey(s.id, reqId),
          kind: "question",
          title: `${s.title}: a question`,
          detail: `${e.text} — answer in the terminal`.replace(/^ — /, ""),
        };
        patch.state = "idle";
      }
      break;
    default:
      break;
  }
  if (patch.state && patch.state === s.state) delete patch.state;
  return out;
}

// What a session of this computer or a host keeps open, for the janitor.
export interface Use {
  host: string | null;
  role: string | null;
  session: string;
}

export function usesOn(sessions: readonly Session[], machine: string | undefined, except?: string): Use[] {
  return sessions
    .filter((s) => (s.host ?? undefined) === machine && s.id !== except && s.state !== "ended")
    .map((s) => ({ host: s.agent, role: s.role ?? null, session: s.id }));
}

export function machinesOf(sessions: readonly Session[]): { machine: string | null; keep: Use[] }[] {
  const hosts = [...new Set(sessions.flatMap((s) => (s.host ? [s.host] : [])))].sort();
  return [
    { machine: null, keep: usesOn(sessions, undefined) },
    ...hosts.map((h) => ({ machine: h, keep: usesOn(sessions, h) })),
  ];
}

// A session id the native side accepts everywhere (names, files, env): its
// session ids are 1 to 64 hexadecimal digits and dashes.
export function newSessionId(now = Date.now(), rand: () => number = Math.random): string {
  const tail = Math.floor(rand() * 16 ** 6)
    .toString(16)
    .padStart(6, "0");
  return `${now.toString(16)}-${tail}`;
}

export { newUuid } from "../state/ids";

// What to ask before a session is restarted: a live session in the middle of
// a turn loses that turn, so the person says so first; any other restarts at once.
export function restartSessionQuestion(s: Session): ConfirmOptions | null {
  if (s.state !== "working" || s.detached) return null;
  return {
    title: "Restart this session?",
    body: [`${s.title} is working. Restarting it stops what it is doing now.`],
    confirmLabel: "Restart",
    cancelLabel: "Keep working",
    danger: true,
  };
}
