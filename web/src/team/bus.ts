// The agents' bus as the bus view shows it: the agents the companion knows
// (with the workspace session each belongs to), the latest messages between
// them, what each watched project's stream says (activity, tool calls) and
// whether the streams are live. A pure reducer: snapshots and events in,
// the next state out.

import type { Diary } from "../bridge/commands/bus";

export interface AgentRow {
  agent_id: string;
  role?: unknown;
  status?: unknown;
  status_message?: unknown;
  project_root?: unknown;
  last_active?: unknown;
  host?: unknown;
  pid?: number;
  alive?: boolean;
  session?: string | null;
  machine?: string;
  [member: string]: unknown;
}

export interface BusMessage {
  id: unknown;
  from: string;
  to: string | null;
  category?: unknown;
  priority?: unknown;
  message: unknown;
  timestamp?: unknown;
  project_root?: unknown;
  from_session?: string | null;
  to_session?: string | null;
  thread?: unknown;
  remote?: boolean;
  remote_address?: string | null;
  task_action?: unknown;
  machine?: string;
  [member: string]: unknown;
}

export interface Activity {
  project: string;
  type: string;
  text: string;
  at: number;
}

export interface ChannelDoc {
  live: boolean;
  types: string[];
  version?: string | null;
  projects?: string[];
}

export interface BusState {
  agents: AgentRow[];
  messages: BusMessage[];
  activity: Activity[];
  tools: Record<string, { count: number; tokens_original: number; tokens_saved: number }>;
  channel: ChannelDoc | null;
  error: string | null;
  // What the last read of each host's bus came to: its error, or how it was
  // read when not in one call.
  hosts: Record<string, HostRead>;
  // Set when a stream said its message view changed as a whole: the view
  // reads the snapshot again.
  stale: boolean;
}

export interface HostRead {
  error: string | null;
  degraded: string | null;
}

export type BusAction =
  | { type: "host"; host: string; doc: { ok?: boolean; agents?: unknown; messages?: unknown; error?: unknown; degraded?: unknown } }
  | { type: "snapshot"; doc: { ok?: boolean; agents?: unknown; messages?: unknown; error?: unknown } }
  | { type: "event"; event: { type?: unknown; data?: unknown; project_root?: unknown }; at: number }
  | { type: "channel"; doc: unknown }
  | { type: "posted"; message: BusMessage };

export const MESSAGES_KEPT = 500;
export const ACTIVITY_KEPT = 200;

export function emptyBus(): BusState {
  return { agents: [], messages: [], activity: [], tools: {}, channel: null, error: null, hosts: {}, stale: false };
}

function obj(v: unknown): Record<string, unknown> | null {
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

function str(v: unknown): string | null {
  return typeof v === "string" ? v : null;
}

function idOf(m: BusMessage): string | null {
  return typeof m.id === "string" || typeof m.id === "number" ? String(m.id) : null;
}

function timeOf(m: BusMessage): number {
  const t = typeof m.timestamp === "string" ? Date.parse(m.timestamp) : NaN;
  return Number.isFinite(t) ? t : 0;
}

// A message as the stream hands it (the companion's own message object) made
// into the record shape the view reads.
export function messageOfEvent(data: Record<string, unknown>, project: string | null): BusMessage | null {
  const inner = obj(data.message) ?? data;
  const text = inner.message ?? inner.text ?? inner.body;
  if (text === undefined) return null;
  // Came from another computer through the team's cloud: a routed message
  // names where from; a registry copy carries the relay's request id.
  const meta = obj(inner.metadata);
  const relay = str(meta?.["cor_vex.request_id"]);
  const address = str(inner.remote_address);
  let remote = inner.remote === true || Boolean(address);
  let remoteAddress = address || null;
  if (!remote && relay && relay.length >= 6 && relay.startsWith("cloud:")) {
    const rest = relay.slice(6);
    remote = true;
    remoteAddress = rest.includes(":") ? rest.slice(0, rest.lastIndexOf(":")) : rest;
  }
  return {
    id: inner.id ?? null,
    from: str(inner.from) ?? str(inner.from_agent) ?? "",
    to: str(inner.to) ?? str(inner.to_agent),
    category: inner.category ?? null,
    priority: inner.priority ?? null,
    message: text,
    timestamp: inner.timestamp ?? inner.created_at ?? null,
    project_root: inner.project_root ?? project,
    from_session: null,
    to_session: null,
    thread: inner.thread ?? inner.thread_id ?? null,
    remote,
    remote_address: remote ? remoteAddress : null,
    task_action: null,
  };
}

// Merges messages by id (a later copy replaces the earlier), oldest first,
// the newest MESSAGES_KEPT kept. Messages without an id are kept as they come.
export function mergeMessages(have: readonly BusMessage[], incoming: readonly BusMessage[]): BusMessage[] {
  const byId = new Map<string, number>();
  const out = have.slice();
  out.forEach((m, i) => {
    const id = idOf(m);
    if (id !== null) byId.set(id, i);
  });
  for (const m of incoming) {
    const id = idOf(m);
    const at = id === null ? undefined : byId.get(id);
    if (at !== undefined) {
      // A stream's copy lacks the sessions the snapshot resolved: keep them.
      const old = out[at]!;
      out[at] = { ...old, ...m, from_session: m.from_session ?? old.from_session ?? null, to_session: m.to_session ?? old.to_session ?? null };
    } else {
      if (id !== null) byId.set(id, out.length);
      out.push(m);
    }
  }
  out.sort((a, b) => timeOf(a) - timeOf(b));
  return out.length > MESSAGES_KEPT ? out.slice(out.length - MESSAGES_KEPT) : out;
}

function summary(type: string, data: unknown): string {
  const d = obj(data);
  if (!d) return typeof data === "string" ? data : type;
  for (const k of ["summary", "status_message", "message", "text", "status", "tool"]) {
    const v = d[k];
    if (typeof v === "string" && v.trim()) {
      const who = str(d.agent_id) ?? str(d.agent) ?? str(d.role);
      return who ? `${who}: ${v}` : v;
    }
  }
  const json = JSON.stringify(data);
  return json.length > 160 ? `${json.slice(0, 159)}…` : json;
}

function count(v: unknown): number {
  return typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : 0;
}

// How a host's bus was read when the all-projects call failed there.
function degradedLine(v: unknown): string | null {
  const d = obj(v);
  if (!d) return null;
  const roots = typeof d.roots === "number" ? d.roots : 0;
  const failed = Array.isArray(d.failed) ? d.failed.filter(obj) : [];
  const why = str(d.reason);
  let line = `Read project by project${why ? ` (${why})` : ""}`;
  if (failed.length) line += `; ${failed.length} of ${roots} could not be read: ${failed.map((f) => `${str(f.root) ?? "?"}: ${str(f.error) ?? "no reason given"}`).join("; ")}`;
  return `${line}.`;
}

export function busReduce(state: BusState, action: BusAction): BusState {
  switch (action.type) {
    case "host": {
      const { host, doc } = action;
      // A failed read keeps what the host showed before, marked with why.
      if (doc.ok === false) {
        const error = typeof doc.error === "string" && doc.error ? doc.error : "The bus on this host could not be read.";
        return { ...state, hosts: { ...state.hosts, [host]: { error, degraded: null } } };
      }
      const agents = (Array.isArray(doc.agents) ? doc.agents.filter(obj) : []).map((a) => ({ ...(a as AgentRow), machine: host }));
      const messages = (Array.isArray(doc.messages) ? doc.messages.filter(obj) : []).map((m) => ({ ...(m as BusMessage), machine: host }));
      return {
        ...state,
        agents: [...state.agents.filter((x) => x.machine !== host), ...agents],
        messages: mergeMessages(state.messages, messages),
        hosts: { ...state.hosts, [host]: { error: null, degraded: degradedLine(doc.degraded) } },
      };
    }
    case "snapshot": {
      const doc = action.doc;
      if (doc.ok === false) return { ...state, error: typeof doc.error === "string" ? doc.error : "The bus could not be read.", stale: false };
      const agents = Array.isArray(doc.agents) ? (doc.agents.filter(obj) as AgentRow[]) : state.agents;
      // Merged, not replaced: a message the stream brought stays until the cap
      // pushes it out, even when the list read here does not hold it yet.
      const messages = Array.isArray(doc.messages) ? mergeMessages(state.messages, doc.messages.filter(obj) as BusMessage[]) : state.messages;
      return { ...state, agents, messages, error: null, stale: false };
    }
    case "posted":
      return { ...state, messages: mergeMessages(state.messages, [action.message]) };
    case "channel": {
      const d = obj(action.doc);
      if (!d) return { ...state, channel: null };
      const types = Array.isArray(d.types) ? d.types.filter((t): t is string => typeof t === "string") : [];
      const projects = Array.isArray(d.projects) ? d.projects.filter((t): t is string => typeof t === "string") : [];
      return { ...state, channel: { live: d.live === true, types, version: str(d.version), projects } };
    }
    case "event": {
      const type = str(action.event.type) ?? "message";
      const project = str(action.event.project_root) ?? "";
      const data = action.event.data;
      if (type === "message") {
        const d = obj(data);
        if (!d) return state;
        // A snapshot of the whole view came on the stream: read it again.
        if ("view" in d && !("message" in d) && !("text" in d)) return { ...state, stale: true };
        const m = messageOfEvent(d, project || null);
        return m ? { ...state, messages: mergeMessages(state.messages, [m]) } : state;
      }
      if (type === "tool_calls") {
        const d = obj(data) ?? {};
        const had = state.tools[project] ?? { count: 0, tokens_original: 0, tokens_saved: 0 };
        return {
          ...state,
          tools: {
            ...state.tools,
            [project]: {
              count: had.count + count(d.count),
              tokens_original: had.tokens_original + count(d.tokens_original),
              tokens_saved: had.tokens_saved + count(d.tokens_saved),
            },
          },
        };
      }
      const item: Activity = { project, type, text: summary(type, data), at: action.at };
      const activity = [...state.activity, item];
      return { ...state, activity: activity.length > ACTIVITY_KEPT ? activity.slice(activity.length - ACTIVITY_KEPT) : activity };
    }
  }
}

// The projects a bus view follows: the folders of the sessions in view,
// at most six (the native watch follows no more), in the order given,
// without repeats.
export const WATCH_MAX = 6;

export function watchRoots(folders: readonly (string | undefined | null)[]): string[] {
  const out: string[] = [];
  for (const f of folders) {
    if (!f || out.includes(f)) continue;
    out.push(f);
    if (out.length === WATCH_MAX) break;
  }
  return out;
}

function textOf(v: unknown): string {
  return typeof v === "string" ? v : "";
}

// Files that go with a message to the agents: the agents on the bus read
// paths, so the message names each file the checks let through.
export function withFiles(message: string, files: readonly { path: string; name: string; size: number; dir: boolean }[]): string {
  if (!files.length) return message;
  const mb = (n: number) => `${(n / 1_048_576).toFixed(1)} MB`;
  const lines = files.map((f) => `- ${f.path}${f.dir ? " (folder)" : ` (${mb(f.size)})`}`);
  return `${message.trimEnd()}\n\nFiles:\n${lines.join("\n")}`;
}

export interface ChatChannel {
  id: string;
  name: string;
  direct: boolean;
}

// The team's channels and direct conversations, as "chat.channels" lists
// them; a direct one is named by the people in it.
export function chatChannels(doc: unknown, names: ReadonlyMap<string, string> = new Map()): ChatChannel[] {
  const o = doc && typeof doc === "object" && !Array.isArray(doc) ? (doc as Record<string, unknown>) : {};
  const raw = [o.channels, o.items, o.dms, o.direct].flatMap((v) => (Array.isArray(v) ? v : []));
  const out: ChatChannel[] = [];
  for (const c of raw) {
    if (!c || typeof c !== "object") continue;
    const r = c as Record<string, unknown>;
    const id = textOf(r.id) || textOf(r.channel_id);
    if (!id || out.some((x) => x.id === id)) continue;
    const kind = (textOf(r.kind) || textOf(r.type)).toLowerCase();
    const members = Array.isArray(r.members) ? r.members.map((m) => (typeof m === "string" ? m : m && typeof m === "object" ? textOf((m as Record<string, unknown>).id) : "")).filter(Boolean) : [];
    const direct = kind === "dm" || kind === "direct" || r.is_dm === true || (members.length > 0 && !textOf(r.name));
    const named = textOf(r.name) || textOf(r.title);
    const people = members.map((m) => names.get(m) ?? m).join(", ");
    out.push({ id, name: direct ? named || people || id : named || id, direct });
  }
  return out;
}

// The conversation a direct message opened, from the team's answer.
export function openedChannel(doc: unknown): string | null {
  if (!doc || typeof doc !== "object") return null;
  const o = doc as Record<string, unknown>;
  for (const v of [o.channel_id, o.conversation_id, o.dm_id, o.id]) if (typeof v === "string" && v) return v;
  for (const k of ["channel", "conversation", "dm", "message"]) {
    const inner = o[k];
    if (inner && typeof inner === "object") {
      const found = openedChannel(inner);
      if (found) return found;
    }
  }
  return null;
}

// A refusal the companion printed as its error document reads as its
// message; any other text is shown as it came.
export function companionSentence(text: string): string {
  const t = text.trim();
  if (!t.startsWith("{")) return text;
  try {
    const doc = JSON.parse(t) as { error?: { message?: unknown; code?: unknown } | string; message?: unknown };
    const e = doc.error;
    if (e && typeof e === "object" && typeof e.message === "string" && e.message.trim()) return e.message.trim();
    if (typeof e === "string" && e.trim()) return e.trim();
    if (typeof doc.message === "string" && doc.message.trim()) return doc.message.trim();
  } catch {
    // Not a document: the text is the sentence.
  }
  return text;
}

// The bus address of a project's team vault ("#workspace/vault"), from the
// project's cloud status, or null when the project is not shared with one.
export function vaultAddress(card: { ok?: boolean; workspace?: unknown; project?: { shared?: boolean; vault?: string | null } | null } | null | undefined): string | null {
  const name = /^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$/;
  const workspace = typeof card?.workspace === "string" ? card.workspace.trim() : "";
  const vault = card?.project?.shared && typeof card.project.vault === "string" ? card.project.vault.trim() : "";
  return card?.ok !== false && name.test(workspace) && name.test(vault) ? `#${workspace}/${vault}` : null;
}

// What a post to the team's vault came to, in a sentence.
export function teamPostOutcome(a: unknown): { ok: boolean; text: string } {
  const o = a && typeof a === "object" && !Array.isArray(a) ? (a as Record<string, unknown>) : {};
  if (o.ok === false) return { ok: false, text: typeof o.error === "string" && o.error ? o.error : `Your team's Corvex refused the message (${typeof o.code === "string" ? o.code : "no reason given"}).` };
  const cloud = o.cloud && typeof o.cloud === "object" ? (o.cloud as Record<string, unknown>) : null;
  const state = cloud && typeof cloud.state === "string" ? cloud.state : null;
  if (state && state !== "sent" && state !== "delivered") return { ok: true, text: `Your team gets it once Corvex reaches the cloud (${state}).` };
  if (typeof o.note === "string" && o.note) return { ok: true, text: `Posted. ${o.note}` };
  return { ok: true, text: "Posted to your team." };
}

// Whom a post goes to, as the post's field names it: every agent here, an
// agent here, or an agent on a host (with the project it works in there).
export type PostTarget = { to: string[]; host?: string; projectRoot?: string };

const ON = "@@";

export function targetValue(a: AgentRow): string {
  return a.machine ? `${a.agent_id}${ON}${a.machine}` : a.agent_id;
}

export function postTarget(value: string, agents: readonly AgentRow[], localRoot: string | undefined): PostTarget {
  if (!value) return localRoot ? { to: [], projectRoot: localRoot } : { to: [] };
  const at = value.lastIndexOf(ON);
  if (at > 0) {
    const id = value.slice(0, at);
    const host = value.slice(at + ON.length);
    const agent = agents.find((a) => a.agent_id === id && a.machine === host);
    const root = typeof agent?.project_root === "string" && agent.project_root ? agent.project_root : undefined;
    return root ? { to: [id], host, projectRoot: root } : { to: [id], host };
  }
  return localRoot ? { to: [value], projectRoot: localRoot } : { to: [value] };
}

// One diary as its row says it: whose, when last written, and its newest entry.
export function diaryLine(d: Diary): { who: string; at: string | null; summary: string } {
  const newest = d.entries[0];
  return {
    who: d.agent_type ? `${d.agent_id} (${d.agent_type})` : d.agent_id,
    at: d.updated_at ?? newest?.at ?? null,
    summary: newest ? `${newest.type}: ${newest.content}` : "",
  };
}
