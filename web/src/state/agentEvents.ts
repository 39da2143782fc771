// The page hears "agent-event" in one place. Each envelope goes through one
// pure reducer into the shared agent state, per session: its turns, open
// asks, end and failure; the conversation a driven session's chat shows; the
// turn marks' view of the open turn; what the session said lately, for the
// Orchestrator; and what the events last said it is doing. What the page
// does beside the events to that state (the person's actions in a chat, the
// marks the composer sets, what the Orchestrator said to a session) is a
// typed `SessionAction` of the same reducer, applied with `act`: nothing else
// writes it. The views read that state. What must happen once per event
// beyond it (a native call, a notification, a needs-you item) is the effect
// step: the effects the views registered run after the reducer, in the order
// they registered, each with the envelope, a glance at the session as it was
// before, and the state.
import { batch, createSignal } from "solid-js";
import { $RAW, createStore, produce } from "solid-js/store";
import { type AgentEnvelope, listen, native } from "../bridge";
import { type ChatState, type LocalAction, applyEvent, applyLocal, newChat } from "./conversation";
import type { SessionState } from "./sessions";

export interface AgentAsk {
  kind: "permission" | "question";
  heardAt: number; // when the card was first heard (an approval card lapses from then)
}

// What the turn marks follow of a session's turn.
export interface MarkTrack {
  open: boolean; // a turn is open (its start marked, its end not yet)
  armed: boolean; // the composer marked the start before sending the prompt
  inputs: Record<string, { name: string; input: unknown }>; // the turn's tool calls by id
  shells: string[]; // shell calls registered with the review, not ended yet
}

// One thing a session said, as the Orchestrator's session tools tell it.
export interface HeardItem {
  kind: "prompt" | "reply" | "tool" | "question" | "error";
  text: string;
  at: number;
  tool?: string;
}

// The question card a session waits on, as the Orchestrator answers it.
export interface OpenQuestion {
  requestId: string;
  text: string;
  options: string[];
  questions: unknown[]; // Claude Code's several questions, each with its options
}

export interface AgentSessionState {
  turnsEnded: number;
  inTurn: boolean; // a turn started and has not ended yet
  ended: boolean; // the driven agent's exit came (a start again clears it)
  asks: Record<string, AgentAsk>; // by request id, what the session waits on
  error: string | null; // the last failure's sentence, until the next turn starts
  // What the events last said the session is doing, and when; a new object
  // each time one says it, even the same again.
  status: { state: SessionState; at: number } | null;
  chat: ChatState | null; // the conversation of a driven session (its chat)
  marks: MarkTrack;
  heard: HeardItem[]; // oldest first, at least the last HEARD_KEEP (read through keptHeard)
  question: OpenQuestion | null; // until the turn ends or it is answered
}

export interface AgentEventState {
  turnsEnded: number; // over every session: an agent's work may have changed files
  sessions: Record<string, AgentSessionState>;
}

export function newAgentEventState(): AgentEventState {
  return { turnsEnded: 0, sessions: {} };
}

export const newMarkTrack = (): MarkTrack => ({ open: false, armed: false, inputs: {}, shells: [] });

export function newAgentSession(): AgentSessionState {
  return { turnsEnded: 0, inTurn: false, ended: false, asks: {}, error: null, status: null, chat: null, marks: newMarkTrack(), heard: [], question: null };
}

function sessionOf(state: AgentEventState, id: string): AgentSessionState {
  return (state.sessions[id] ??= newAgentSession());
}

function clearAsks(s: AgentSessionState): void {
  for (const r of Object.keys(s.asks)) delete s.asks[r];
}

// Sessions whose events are a conversation; the others (terminals, their
// hooks) have none.
export const CHAT_DRIVERS: ReadonlySet<string> = new Set(["acp", "claude-stream"]);

// The state a status event names.
const STATUS: Record<string, SessionState> = { working: "working", waiting: "idle", done: "done", error: "failed" };

// What the event says the session is doing, where it says anything. A
// terminal's permission or question says more (it waits on the person),
// which the sessions view adds where it knows the session's kind.
function statusOf(env: AgentEnvelope): SessionState | undefined {
  const e = env.event;
  switch (e.type) {
    case "session_start":
    case "turn_start":
    case "tool_start":
    case "message":
    case "tool_end":
      return "working";
    case "turn_end":
      return "idle";
    case "status":
      return e.state ? STATUS[e.state] : undefined;
    case "error":
    case "limit":
    case "access":
      return "failed";
    case "exit":
      return "done";
    default:
      return undefined;
  }
}

// Does this driver's call of this tool run a shell command? A terminal's
// hooks reach the review on the native side already.
function isShell(driver: string, name: string): boolean {
  if (driver === "claude-stream") return name === "Bash";
  if (driver === "acp") return name === "execute";
  return false;
}

function reduceMarks(m: MarkTrack, env: AgentEnvelope): void {
  if (env.driver === "osc") return;
  const e = env.event;
  switch (e.type) {
    case "turn_start":
      // An armed start was marked before its prompt went.
      if (m.armed) m.armed = false;
      else m.open = true;
      return;
    case "turn_end":
    case "exit":
      // `armed` stays at a turn's end: it belongs to the next prompt, which
      // may already be on its way (a held message sent as this turn ended).
      if (e.type === "exit") m.armed = false;
      if (e.type === "exit" && !m.open) return;
      m.open = false;
      for (const k of Object.keys(m.inputs)) delete m.inputs[k];
      if (m.shells.length) m.shells = [];
      return;
    case "tool_start":
      if (!e.id) return;
      m.inputs[e.id] = { name: e.name, input: e.input };
      if (isShell(env.driver, e.name) && !m.shells.includes(e.id)) m.shells.push(e.id);
      return;
    case "tool_end":
      if (!e.id) return;
      if (e.id in m.inputs) delete m.inputs[e.id];
      if (m.shells.includes(e.id)) m.shells = m.shells.filter((t) => t !== e.id);
      return;
    default:
      return;
  }
}

export const HEARD_KEEP = 240;

// The last HEARD_KEEP of what a session said, oldest first.
export function keptHeard(list: readonly HeardItem[]): readonly HeardItem[] {
  return list.length > HEARD_KEEP ? list.slice(-HEARD_KEEP) : list;
}

// The Orchestrator's brief rides before its first prompt; it is not the person's words.
export function withoutBrief(prompt: string): string {
  return prompt.replace(/^\s*<cloud-brief>[\s\S]*?<\/cloud-brief>\s*/, "").trim();
}

// Adds one item to what a session said (a streamed reply comes in pieces,
// kept as one item per reply); the list to keep. Trimmed to HEARD_KEEP once
// it holds twice as many, as one new list: a shift at every item, through
// the store, wrote each kept item again, and was half of what taking in a
// long conversation cost.
export function addHeard(list: HeardItem[], item: HeardItem): HeardItem[] {
  const last = list[list.length - 1];
  if (item.kind === "reply" && last?.kind === "reply" && item.at - last.at < 60_000 && !last.text.endsWith("\n\n")) last.text += item.text;
  else list.push(item);
  if (list.length < 2 * HEARD_KEEP) return list;
  return ((list as { [$RAW]?: HeardItem[] })[$RAW] ?? list).slice(-HEARD_KEEP);
}

function heardOf(env: AgentEnvelope, at: number): HeardItem | undefined {
  const e = env.event as { type: string } & Record<string, unknown>;
  switch (e.type) {
    case "turn_start": {
      const prompt = typeof e.prompt === "string" ? withoutBrief(e.prompt) : "";
      return prompt ? { kind: "prompt", text: prompt, at } : undefined;
    }
    case "message":
      return e.thought !== true && typeof e.text === "string" && e.text ? { kind: "reply", text: e.text, at } : undefined;
    case "tool_start":
      return { kind: "tool", tool: String(e.name ?? "tool"), text: String(e.title ?? e.name ?? ""), at };
    case "question":
      return { kind: "question", text: String(e.text ?? ""), at };
    case "error":
      return { kind: "error", text: String(e.message ?? ""), at };
    default:
      return undefined;
  }
}

// The turns, asks, end and failure of a session.
function reduceTurn(state: AgentEventState, s: AgentSessionState, env: AgentEnvelope, now: number): void {
  const e = env.event;
  switch (e.type) {
    case "turn_start":
      s.inTurn = true;
      s.ended = false;
      if (s.error !== null) s.error = null;
      return;
    case "needs_permission":
    case "question":
      if (typeof e.request_id !== "string" || !e.request_id) return;
      if (!s.asks[e.request_id]) s.asks[e.request_id] = { kind: e.type === "question" ? "question" : "permission", heardAt: now };
      return;
    case "notice": {
      // The agent no longer waits on that request.
      const raw = env.raw as { request_id?: unknown } | null | undefined;
      const request = typeof raw?.request_id === "string" ? raw.request_id : undefined;
      if (e.kind === "withdrawn" && request && s.asks[request]) delete s.asks[request];
      return;
    }
    case "turn_end":
    case "exit":
    case "error":
      // The turn is over or the session went: nothing of it waits any more.
      clearAsks(s);
      s.inTurn = false;
      if (e.type === "turn_end") {
        s.turnsEnded += 1;
        state.turnsEnded += 1;
      } else if (e.type === "exit") s.ended = true;
      else s.error = typeof e.message === "string" ? e.message : "";
      return;
    default:
      return;
  }
}

// What one envelope does to the state. It changes the given state in place
// and returns it, so inside a Solid `produce` only what the event changed is
// written (a text delta touches the one answer it extends).
export function reduceAgentEvent(state: AgentEventState, env: AgentEnvelope, now: number): AgentEventState {
  const id = env?.ws_session;
  if (!id || !env.event) return state;
  const s = sessionOf(state, id);
  reduceTurn(state, s, env, now);
  const said = statusOf(env);
  if (said) s.status = { state: said, at: now };
  if (CHAT_DRIVERS.has(env.driver)) applyEvent((s.chat ??= newChat(id, env.agent, env.driver)), env);
  reduceMarks(s.marks, env);
  const item = heardOf(env, now);
  if (item) s.heard = addHeard(s.heard, item);
  const e = env.event;
  if (e.type === "question" && typeof e.request_id === "string")
    s.question = { requestId: e.request_id, text: String(e.text ?? ""), options: Array.isArray(e.options) ? e.options.map(String) : [], questions: Array.isArray(e.questions) ? e.questions : [] };
  else if (e.type === "turn_end" && s.question) s.question = null;
  return state;
}

// The person's answer reached the session: its card no longer waits.
export function settleAsk(state: AgentEventState, id: string, requestId: string): AgentEventState {
  const s = state.sessions[id];
  if (s?.asks[requestId]) delete s.asks[requestId];
  return state;
}

// What the page does beside the events to a session's state.
export type SessionAction =
  | { type: "chat-open"; agent: string; driver: string } // its chat, made empty at the first look
  | { type: "chat"; action: LocalAction } // the person's action in the chat, and what its views learn
  | { type: "chat-forget" } // the session closed: a later event starts afresh
  | { type: "marks-armed" } // the composer marked the turn's start before its prompt
  | { type: "marks-disarmed" } // that prompt was refused: no turn follows it
  | { type: "marks-denied"; toolId: string } // the person refused a shell command
  | { type: "marks-forget" }
  | { type: "heard"; item: HeardItem } // what the Orchestrator itself said to the session
  | { type: "heard-forget" }
  | { type: "question-answered" }; // the Orchestrator answered the question card

// What one action does to the state, in place as the events' reducer does.
// Those that only end or undo something make no session that is not there.
export function reduceSessionAction(state: AgentEventState, id: string, a: SessionAction): AgentEventState {
  const known = state.sessions[id];
  switch (a.type) {
    case "chat-open":
      sessionOf(state, id).chat ??= newChat(id, a.agent, a.driver);
      break;
    case "chat": {
      const s = sessionOf(state, id);
      applyLocal((s.chat ??= newChat(id)), a.action);
      break;
    }
    case "chat-forget":
      if (known?.chat) known.chat = null;
      break;
    case "marks-armed": {
      const m = sessionOf(state, id).marks;
      m.armed = true;
      m.open = true;
      break;
    }
    case "marks-disarmed":
      if (known?.marks.armed) known.marks.armed = false;
      break;
    case "marks-denied":
      if (known?.marks.shells.includes(a.toolId)) known.marks.shells = known.marks.shells.filter((t) => t !== a.toolId);
      break;
    case "marks-forget":
      if (known) known.marks = newMarkTrack();
      break;
    case "heard": {
      const s = sessionOf(state, id);
      s.heard = addHeard(s.heard, a.item);
      break;
    }
    case "heard-forget":
      if (known?.heard.length) known.heard = [];
      break;
    case "question-answered":
      if (known?.question) known.question = null;
      break;
  }
  return state;
}

const [agentState, setAgentState] = createStore<AgentEventState>(newAgentEventState());
export { agentState };

// Applies one action to the shared state.
export function act(id: string, a: SessionAction): void {
  setAgentState(produce((state) => void reduceSessionAction(state, id, a)));
}

export function askSettledInState(id: string, requestId: string): void {
  if (agentState.sessions[id]?.asks[requestId]) setAgentState(produce((s) => void settleAsk(s, id, requestId)));
}

// Tests seed a session's state with it (a question card, a busy chat); the
// page's own code writes only through `act` (agentEvents.test.ts holds it).
export function changeSession(id: string, change: (s: AgentSessionState) => void): void {
  setAgentState(produce((state) => change(sessionOf(state, id))));
}

// The conversation of a driven session; made (empty) at the first look, as
// its chat tab can open before its first event.
export function chatState(id: string, agent: string, driver: string): ChatState {
  if (!agentState.sessions[id]?.chat) act(id, { type: "chat-open", agent, driver });
  return agentState.sessions[id]!.chat!;
}

// What a session keeps goes with it (closed): a later event starts afresh.
export function forgetChatState(id: string): void {
  if (agentState.sessions[id]?.chat) act(id, { type: "chat-forget" });
}

export function forgetHeard(id: string): void {
  if (agentState.sessions[id]?.heard.length) act(id, { type: "heard-forget" });
}

export function forgetMarkTrack(id: string): void {
  if (agentState.sessions[id]) act(id, { type: "marks-forget" });
}

// ---- the effect step --------------------------------------------------------

// The session as it was before the event, as far as an effect compares it:
// small copies, never the conversation's items.
export interface SessionGlance {
  open: readonly string[]; // the conversation's open cards
  status: AgentSessionState["status"];
  marks: { open: boolean; armed: boolean; shells: readonly string[]; inputs: Readonly<MarkTrack["inputs"]> };
}

export function glanceOf(seen: AgentSessionState | undefined): SessionGlance {
  // The copies are taken from the raw state: read through the store, they
  // cost more than the event they were taken for. The status is the one a
  // reader of the state is given, so an effect can tell whether it changed.
  const s = seen && ((seen as { [$RAW]?: AgentSessionState })[$RAW] ?? seen);
  return {
    open: s?.chat?.open.slice() ?? [],
    status: seen?.status ?? null,
    marks: { open: s?.marks.open ?? false, armed: s?.marks.armed ?? false, shells: s?.marks.shells.slice() ?? [], inputs: { ...(s?.marks.inputs ?? {}) } },
  };
}

// A review call the turn marks make for an event.
export type ReviewCall =
  | { call: "review_mark"; phase: "start" | "end" }
  | { call: "review_tool"; phase: "start" | "end"; toolId: string }
  | { call: "review_touch"; paths: string[] };

const EDIT_TOOLS = new Set(["Edit", "MultiEdit", "Write", "NotebookEdit"]);
const ACP_EDIT_KINDS = new Set(["edit", "delete", "move"]);

// Paths an edit tool call names: its input's path members, and for ACP the
// "Edited <path>" lines of its output and the locations of its update.
export function touchedPaths(driver: string, name: string, input: unknown, output: string | null, raw: unknown): string[] {
  const out: string[] = [];
  const add = (p: unknown) => {
    if (typeof p === "string" && p && !out.includes(p)) out.push(p);
  };
  const o = input && typeof input === "object" ? (input as Record<string, unknown>) : {};
  if (driver === "acp") {
    if (!ACP_EDIT_KINDS.has(name)) return out;
    add(o.path);
    add(o.file_path);
    add(o.destination);
    for (const m of (output ?? "").matchAll(/^Edited (.+)$/gm)) if (m[1] !== "a file") add(m[1]);
    const locations = raw && typeof raw === "object" ? (raw as Record<string, unknown>).locations : undefined;
    if (Array.isArray(locations)) for (const l of locations) add((l as Record<string, unknown>)?.path);
    return out;
  }
  if (!EDIT_TOOLS.has(name)) return out;
  add(o.file_path);
  add(o.notebook_path);
  return out;
}

// The review calls an event asks for, from the marks' track before it and
// after: a turn's start and end, shell commands, files an edit touched.
export function reviewCallsOf(env: AgentEnvelope, before: SessionGlance["marks"], after: MarkTrack): ReviewCall[] {
  if (env.driver === "osc" || !env.ws_session) return [];
  const e = env.event;
  switch (e.type) {
    case "turn_start":
      return before.armed ? [] : [{ call: "review_mark", phase: "start" }];
    case "turn_end":
    case "exit":
      if (e.type === "exit" && !before.open) return [];
      return [...before.shells.map((toolId) => ({ call: "review_tool" as const, phase: "end" as const, toolId })), { call: "review_mark", phase: "end" }];
    case "tool_start":
      return e.id && !before.shells.includes(e.id) && after.shells.includes(e.id) ? [{ call: "review_tool", phase: "start", toolId: e.id }] : [];
    case "tool_end": {
      const out: ReviewCall[] = e.id && before.shells.includes(e.id) ? [{ call: "review_tool", phase: "end", toolId: e.id }] : [];
      if (!e.ok) return out;
      const started = e.id ? before.inputs[e.id] : undefined;
      const input = started?.input ?? (env.raw as Record<string, unknown> | null)?.tool_input;
      const paths = touchedPaths(env.driver, started?.name ?? e.name, input, e.output, env.raw);
      if (paths.length) out.push({ call: "review_touch", paths });
      return out;
    }
    default:
      return [];
  }
}

// One effect of the event: side effects only, reading the reduced state.
export type AgentEffect = (env: AgentEnvelope, before: SessionGlance, state: AgentEventState) => void;

const effects = new Set<AgentEffect>();
let holders = 0;
let unlisten: (() => void) | undefined;
let heardOn: unknown;

function take(env: AgentEnvelope): void {
  const before = glanceOf(env?.ws_session ? agentState.sessions[env.ws_session] : undefined);
  setAgentState(produce((s) => void reduceAgentEvent(s, env, Date.now())));
  for (const run of [...effects]) if (effects.has(run)) run(env, before, agentState);
}

// A long conversation can come in one batch (a resumed session's history):
// taken in one task, 100,000 events held the page for 12.7 s. The task that
// brings events takes SLICE_TAKEN of them at once, however slow (a few at a
// time, as a session sends them); the rest wait, in their order, for tasks
// of their own that each take SLICE_TAKEN and run SLICE_MS, so the page
// paints and answers in between. The task that brings a batch spends its
// own time on the rest of it, which the page cannot cut: taking events
// there too for a slice's time made that task the longest of the intake.
// Well under the 50 ms a task may take: what else the page does (a chat
// opened meanwhile, the engine's own work and collections after a slice)
// can land beside a slice.
export const SLICE_MS = 8;
export const SLICE_TAKEN = 32;
const slice = { clock: () => performance.now(), later: null as ((run: () => void) => void) | null, from: -1, taken: 0 };
let waiting: AgentEnvelope[] = [];
let next = 0;
let drainAsked = false;

// For tests: the clock slices are timed by, and what runs a slice later
// (by default a task of its own); null gives the defaults back.
export function setSliceRunner(runner: { clock: () => number; later: (run: () => void) => void } | null): void {
  slice.clock = runner?.clock ?? (() => performance.now());
  slice.later = runner?.later ?? null;
}

// The events heard but not taken yet.
export const eventsWaiting = (): number => waiting.length - next;

// The sessions with events waiting, each with how many: a shown conversation
// holds still while its session's history is taken in, since following
// each slice would make and paint a screen of new rows after it (40 to
// 90 ms a slice). A session is let go in a task after the slice that took
// its last event, so the rows it then makes are not added to that slice.
const behind = new Map<string, number>();
const [heldSessions, setHeldSessions] = createSignal<ReadonlySet<string>>(new Set(), { equals: false });
const held = new Set<string>();
export const takingIn = (sessionId: string): boolean => heldSessions().has(sessionId);

function wait(env: AgentEnvelope): void {
  waiting.push(env);
  const id = env?.ws_session ?? "";
  const n = (behind.get(id) ?? 0) + 1;
  behind.set(id, n);
  if (n === 1 && !held.has(id)) {
    held.add(id);
    setHeldSessions(held);
  }
}

let letGoAsked = false;
function taken(env: AgentEnvelope): void {
  const id = env?.ws_session ?? "";
  const n = (behind.get(id) ?? 1) - 1;
  if (n > 0) return void behind.set(id, n);
  behind.delete(id);
  if (letGoAsked) return;
  letGoAsked = true;
  (slice.later ?? ((run: () => void) => setTimeout(run, 0)))(letGo);
}

function letGo(): void {
  letGoAsked = false;
  let changed = false;
  for (const id of [...held]) {
    if (behind.has(id)) continue;
    held.delete(id);
    changed = true;
  }
  if (changed) setHeldSessions(held);
}

const full = () => slice.taken >= SLICE_TAKEN && slice.clock() - slice.from > SLICE_MS;
// In the task that brings them, only the first few events are taken.
const heardFull = () => slice.taken >= SLICE_TAKEN;

function startSlice(): void {
  slice.from = slice.clock();
  slice.taken = 0;
}

// Each slice is a timer's task, behind the timers already due: a message's
// task runs before them, right after whatever task came before it (the
// one that brought the batch, a chat being opened), and the two held the
// page as one. A slice that finds its timer came late (another task held
// the page meanwhile) asks again once, behind the timers due by then, so
// the two are not one stretch either. (Nested timers wait 4 ms: the intake
// takes longer, the page no longer than a slice.)
const LATE_MS = 10;
let askedAt = 0;
let askedAgain = false;
function askDrain(): void {
  if (drainAsked) return;
  drainAsked = true;
  askedAt = slice.clock();
  if (slice.later) return slice.later(drain);
  setTimeout(drain, 0);
}

function drain(): void {
  drainAsked = false;
  if (!askedAgain && slice.clock() - askedAt > LATE_MS) {
    askedAgain = true;
    return askDrain();
  }
  askedAgain = false;
  startSlice();
  // The views follow once per slice, not once per event: a conversation
  // open meanwhile would lay out its list again for each.
  batch(() => {
    while (next < waiting.length && !full()) {
      const env = waiting[next]!;
      waiting[next++] = undefined as unknown as AgentEnvelope;
      slice.taken++;
      taken(env);
      take(env);
    }
  });
  if (next < waiting.length) return askDrain();
  waiting = [];
  next = 0;
  slice.from = -1;
}

function hear(env: AgentEnvelope): void {
  if (eventsWaiting() > 0) {
    wait(env);
    return;
  }
  if (slice.from < 0) {
    startSlice();
    // The task ends when its script does: the next one starts afresh.
    queueMicrotask(() => eventsWaiting() === 0 && (slice.from = -1));
  }
  if (heardFull()) {
    wait(env);
    askDrain();
    return;
  }
  slice.taken++;
  take(env);
}

// The page listens while anyone reads the agent state or has an effect
// registered (and again when the bridge was replaced, as a test's fresh
// bridge is). The returned function lets go, once.
export function holdAgentState(): () => void {
  holders += 1;
  if (!unlisten || heardOn !== native()) {
    unlisten?.();
    heardOn = native();
    unlisten = listen("agent-event", hear);
  }
  let held = true;
  return () => {
    if (!held) return;
    held = false;
    if (--holders) return;
    unlisten?.();
    unlisten = undefined;
    heardOn = undefined;
  };
}

// Registers a view's effect, run after the reducer for each event.
export function onAgentEffects(effect: AgentEffect): () => void {
  effects.add(effect);
  const release = holdAgentState();
  return () => {
    effects.delete(effect);
    release();
  };
}
