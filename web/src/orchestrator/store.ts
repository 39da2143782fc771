// What the Orchestrator's view keeps: the person's rules for it (ask me
// first, each project's authority and priority, where the four session tools
// go ahead without asking), the sidebar folders it made, its reminders, what
// each session said lately (for `cloud_session`: the session's `heard` in
// the agent state, which its events and the Orchestrator's own messages
// fill), the sessions closed lately
// (for `cloud_resume_session`) and the log of every tool it carried out.
// Kept in orchestrator.json; the log's `events` are the tool log.
import type { TitleFrom } from "./words";
import { createStore, produce } from "solid-js/store";
import { invoke, sentenceOf } from "../bridge";
import type { AgentProfile } from "../bridge/commands/agents";
import { patchSession, sessions } from "../state/sessions";
import type { LeadTokenStatus } from "../bridge/commands/orchestrator";
import type { Sent } from "./busMail";
import { type HeardItem, act, agentState, forgetHeard, keptHeard } from "../state/agentEvents";

export type Authority = "observe" | "organise" | "execute";

export interface Rules {
  askFirst: boolean;
  authority: Record<string, Authority>; // project root → authority
  priority: Record<string, 1 | 2 | 3>;
  // Project roots (or folder names) in which start, message, set role and
  // restart go ahead without asking the person.
  allowWithout: string[];
  // The model the person chose for the Orchestrator's Claude Code
  // conversations; none is the default `queen_model` offers.
  model?: string;
  // Where that model comes from: "corvex" runs it on a model from Corvex,
  // paid from the team's balance; none is Claude Code's own access.
  modelSource?: "corvex";
}

export interface LogEntry {
  at: number;
  tool: string;
  by: string;
  summary: string;
  ok: boolean;
  sentence?: string;
}

export type Item = HeardItem;

export interface Closed {
  id: string;
  title: string;
  agent: string;
  kind: string;
  cwd: string;
  projectRoot?: string;
  host?: string;
  role?: string;
  agentSessionId?: string;
  folder?: string;
  // Who set its title, and the asking it holds: a resume takes both back.
  titleFrom?: TitleFrom;
  askLent?: unknown;
  closedAt: number;
}

export interface Reminder {
  id: string;
  text: string;
  at?: number;
  every?: string;
  on?: { event: string; session?: string; folder?: string; repeat?: boolean };
  for: "queen" | "person";
  session?: string;
  conversation?: string;
  fired?: number;
  created: number;
}

export interface OrchestratorState {
  rules: Rules;
  folders: Record<string, string[]>; // project root → folder names
  reminders: Reminder[];
  closed: Closed[];
  log: LogEntry[];
  receipts: Record<string, unknown>; // idempotency key → first answer
  mail: Sent | null; // the bus messages sent into conversations already
}

const LOG_KEEP = 500;
const CLOSED_KEEP = 50;

export function emptyState(): OrchestratorState {
  return {
    rules: { askFirst: false, authority: {}, priority: {}, allowWithout: [] },
    folders: {},
    reminders: [],
    closed: [],
    log: [],
    receipts: {},
    mail: null,
  };
}

const [orch, setOrch] = createStore<OrchestratorState>(emptyState());
export { orch, setOrch };

export function resetOrchestrator(): void {
  setOrch(emptyState());
  for (const id of Object.keys(agentState.sessions)) forgetHeard(id);
}

export function logTool(entry: LogEntry): void {
  setOrch(
    produce((s) => {
      s.log.push(entry);
      if (s.log.length > LOG_KEEP) s.log.splice(0, s.log.length - LOG_KEEP);
    }),
  );
  scheduleKeep();
}

// What a session said, oldest first.
export function itemsHeard(session: string): readonly Item[] {
  return keptHeard(agentState.sessions[session]?.heard ?? []);
}

// Something said to a session that no event of its own brings (a message
// the Orchestrator typed into a terminal, the first prompt of a start).
export function addItem(session: string, item: Item): void {
  act(session, { type: "heard", item });
}

export function noteClosed(c: Closed): void {
  setOrch(
    produce((s) => {
      s.closed = [c, ...s.closed.filter((x) => x.id !== c.id)].slice(0, CLOSED_KEEP);
    }),
  );
  forgetHeard(c.id);
  scheduleKeep();
}

// ---- orchestrator.json ------------------------------------------------------

export function writeDoc(s: OrchestratorState): string {
  return JSON.stringify({
    v: 1,
    events: s.log,
    outbox: [],
    receipts: s.receipts,
    rules: s.rules,
    folders: s.folders,
    reminders: s.reminders,
    closed: s.closed,
    ...(s.mail ? { mail: s.mail } : {}),
  });
}

const isObj = (v: unknown): v is Record<string, unknown> => Boolean(v) && typeof v === "object" && !Array.isArray(v);

export function readDoc(text: string): OrchestratorState {
  return parseDoc(text) ?? emptyState();
}

// The state of a stored text; "" is a new store. Null for a text that is no
// JSON object: something the page cannot read, which it must not write over.
export function parseDoc(text: string): OrchestratorState | null {
  const out = emptyState();
  if (!text) return out;
  let doc: unknown;
  try {
    doc = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isObj(doc)) return null;
  if (Array.isArray(doc.events)) out.log = doc.events.filter(isObj) as unknown as LogEntry[];
  if (isObj(doc.receipts)) out.receipts = doc.receipts;
  if (isObj(doc.rules)) {
    const r = doc.rules;
    out.rules.askFirst = r.askFirst === true;
    if (isObj(r.authority)) out.rules.authority = r.authority as Record<string, Authority>;
    if (isObj(r.priority)) out.rules.priority = r.priority as Record<string, 1 | 2 | 3>;
    if (Array.isArray(r.allowWithout)) out.rules.allowWithout = r.allowWithout.filter((x): x is string => typeof x === "string");
    if (typeof r.model === "string" && r.model.trim()) out.rules.model = r.model.trim();
    if (r.modelSource === "corvex") out.rules.modelSource = "corvex";
  }
  if (isObj(doc.folders)) out.folders = doc.folders as Record<string, string[]>;
  if (Array.isArray(doc.reminders)) out.reminders = doc.reminders.filter(isObj) as unknown as Reminder[];
  if (Array.isArray(doc.closed)) out.closed = doc.closed.filter(isObj) as unknown as Closed[];
  if (isObj(doc.mail) && typeof doc.mail.since === "number" && isObj(doc.mail.keys)) {
    const keys: Record<string, number> = {};
    for (const [k, v] of Object.entries(doc.mail.keys)) if (typeof v === "number") keys[k] = v;
    out.mail = { since: doc.mail.since, keys };
  }
  return out;
}

let keepTimer: ReturnType<typeof setTimeout> | undefined;
let loaded = false;

// How orchestrator.json is kept, for the view's line: `held` says why nothing
// is saved until the person chooses (the load failed, or its text did not
// parse: a save would put defaults over the person's log), `failed` the
// sentence of the last save that did not go through.
const [keeping, setKeeping] = createStore({ held: "", failed: "" });
export { keeping as orchestratorKeeping };

export function scheduleKeep(delay = 500): void {
  if (!loaded) return;
  clearTimeout(keepTimer);
  keepTimer = setTimeout(() => void keepNow(), delay);
}

export async function keepNow(): Promise<void> {
  clearTimeout(keepTimer);
  if (keeping.held) return;
  try {
    await invoke("orchestrator_save", { json: writeDoc(orch) });
    setKeeping("failed", "");
  } catch (error) {
    setKeeping("failed", `orchestrator.json was not saved: ${sentenceOf(error)}`);
  }
}

const HELD = "Nothing is saved over it until you load it again or start afresh.";

export async function loadOrchestrator(): Promise<void> {
  let text: string;
  try {
    text = await invoke("orchestrator_load");
  } catch (error) {
    setKeeping("held", `The Orchestrator's log could not be loaded: ${sentenceOf(error)} ${HELD}`);
    loaded = true;
    return;
  }
  const s = parseDoc(text);
  if (s) {
    setOrch(s);
    setKeeping("held", "");
  } else {
    setKeeping("held", `The Orchestrator's log in orchestrator.json could not be read here. ${HELD}`);
  }
  loaded = true;
}

// The person's choice after a held load: what the page has now replaces the file.
export async function keepAfresh(): Promise<void> {
  setKeeping("held", "");
  await keepNow();
}

// The model and effort a Claude Code conversation starts with: the person's
// choice over the offered default.
// A model from Corvex goes with the balance that pays for it.
export async function queenModel(): Promise<{ model?: string; effort?: string; modelSource?: "corvex"; balance?: true }> {
  const offered = ((await invoke("queen_model").catch(() => null)) ?? {}) as { model?: string; effort?: string };
  const chosen = orch.rules.model?.trim();
  return { ...offered, ...(chosen ? { model: chosen } : {}), ...(orch.rules.modelSource === "corvex" ? { modelSource: "corvex" as const, balance: true as const } : {}) };
}

export function setRules(patch: Partial<Rules>): void {
  setOrch("rules", (r) => ({ ...r, ...patch }));
  scheduleKeep(0);
}

// Where the model comes from, for the next start and for a restart of a
// conversation already there (one running keeps what it started with).
export function setModelSource(corvex: boolean): void {
  setRules({ modelSource: corvex ? "corvex" : undefined });
  for (const s of sessions.list) {
    if (!s.orchestrator || s.agent !== "claude") continue;
    const { modelSource: _source, balance: _balance, ...rest } = (s.options ?? {}) as Record<string, unknown>;
    patchSession(s.id, { options: corvex ? { ...rest, modelSource: "corvex", balance: true } : rest });
  }
}

// The agents that can run a conversation; none when they cannot be read.
export const readQueenAgents = () => invoke("agent_profiles").then((p) => (p ?? []).filter((a: AgentProfile) => a.caps?.queen), () => [] as AgentProfile[]);
export const readOfferedModel = () => invoke("queen_model").then((m) => m?.model ?? "", () => "");
// The catalogue's model ids, each once; none when it cannot be read.
export const readModelIds = () =>
  invoke("models_catalog", { force: false }).then(
    (c) => [...new Set((Array.isArray(c?.document?.models) ? c.document.models : []).map((m) => (m as { id?: unknown })?.id).filter((id): id is string => typeof id === "string" && id !== ""))],
    () => [] as string[],
  );

const midnight = () => {
  const d = new Date();
  d.setHours(0, 0, 0, 0);
  return d.toISOString();
};
// A conversation's use since midnight; null when it cannot be read.
export const readConversationUsage = (cwd: string, id: string) => invoke("queen_usage", { cwd, id, since: midnight() }).catch(() => null);

// The Lead token: its state reads as none when it cannot be read.
export const readLeadToken = () => invoke("lead_token_status").catch((): LeadTokenStatus => ({ active: false, created: null }));
export const createLeadToken = () => invoke("lead_token_create");
export const revokeLeadToken = () => invoke("lead_token_revoke");
