// The agents' bus as every view reads it: the agents the companion knows
// (with the workspace session each belongs to), the latest messages between
// them, what each watched project's stream says (activity, tool calls) and
// whether the streams are live. A pure reducer (snapshots and events in, the
// next state out) and the one store over it; the team view feeds the store
// and registers how the bus is read again.
import { createSignal } from "solid-js";
import { clip } from "./text";

// An agent as the bus snapshot lists it: the companion's own values of
// `role` to `host` passed on as they came, and the workspace session it runs
// in. A row from the companion's presence list also names its app session,
// display name, kind, instance and vault; `machine` is the host it was read on.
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
  app_session?: string | null;
  display_name?: string | null;
  kind?: string | null;
  instance?: string | null;
  vault?: string | null;
  machine?: string;
}

// A message as the bus snapshot lists it (the companion's own values passed
// on as they came, with the sessions of both ends), or as the page makes one
// from a stream event; `machine` is the host it was read on.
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
  read_by?: unknown;
  task_id?: unknown;
  machine?: string;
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

const NOTICE_ACTIONS = ["show", "claim", "verify", "accept", "decline"] as const;

// The task action a notice offers, read as the snapshot reads it: only this
// computer's local tasks and the team's shared tasks send notices; the
// action may come as a JSON text; unknown names are dropped.
export function noticeAction(from: string, value: unknown): { task: number; actions: string[] } | null {
  if (from !== "local-tasks" && from !== "cloud") return null;
  let v = value;
  if (typeof v === "string") {
    try {
      v = JSON.parse(v);
    } catch {
      return null;
    }
  }
  const o = obj(v);
  const task = o?.task;
  if (typeof task !== "number" || !Number.isSafeInteger(task) || task < 1) return null;
  const offered = Array.isArray(o!.actions) ? o!.actions.filter((a): a is string => typeof a === "string") : [];
  const actions = NOTICE_ACTIONS.filter((a) => offered.includes(a));
  return actions.length ? { task, actions } : null;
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
  const from = str(inner.from) ?? str(inner.from_agent) ?? "";
  return {
    id: inner.id ?? null,
    from,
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
    task_action: noticeAction(from, inner.task_action !== undefined ? inner.task_action : meta?.["cor_vex.task_action"]),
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
      // Nor does it always carry the task action the snapshot read.
      out[at] = {
        ...old,
        ...m,
        from_session: m.from_session ?? old.from_session ?? null,
        to_session: m.to_session ?? old.to_session ?? null,
        task_action: m.task_action ?? old.task_action ?? null,
      };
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
  return clip(json, 160);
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

const [bus, setBus] = createSignal<BusState>(emptyBus());
export const busState = bus;
export function busDispatch(action: BusAction): void {
  setBus((s) => busReduce(s, action));
}

// Reading the bus again (here and on the hosts in use), as the team view
// registers it; nothing is read until it has.
let reader: (() => Promise<void>) | null = null;
export function setBusReader(read: (() => Promise<void>) | null): void {
  reader = read;
}
export function readBus(): Promise<void> {
  return reader ? reader() : Promise.resolve();
}
