// What a driven session's "agent-event" stream becomes as a conversation.
// Plain TypeScript without the DOM: the agent state keeps one conversation
// per driven session and applies each envelope (and the person's own
// actions, through the chat) to it in order. The functions mutate the state
// they are given, so they run inside a Solid `produce` and only the items
// that changed re-render.
import type { AgentEnvelope, AgentEvent, PermOption, PlanEntry } from "../bridge";
import type { StampedPrompt } from "./fork";

// What an ACP tool call or permission request says it does: its kind, the
// files it names and its content.
export interface Said {
  kind?: string;
  locations?: { path: string; line?: number }[];
  content?: unknown[];
}

// The kind, locations and content of a tool call or of a request's toolCall.
export function saidOf(call: unknown): Said {
  const c = objectOf(call);
  const out: Said = {};
  if (!c) return out;
  if (typeof c.kind === "string" && c.kind) out.kind = c.kind;
  if (Array.isArray(c.locations)) {
    const locations = c.locations.flatMap((l) => {
      const o = objectOf(l);
      if (!o || typeof o.path !== "string") return [];
      return [typeof o.line === "number" ? { path: o.path, line: o.line } : { path: o.path }];
    });
    if (locations.length) out.locations = locations;
  }
  if (Array.isArray(c.content) && c.content.length) out.content = c.content.slice();
  return out;
}

// The request's own members first; each one it leaves out, from the tool call.
export function mergeSaid(request: Said, earlier: Said | undefined): Said {
  return { ...(earlier ?? {}), ...request };
}

// The suggestions of a Claude Code permission question, from its control request.
export function suggestionsOf(raw: unknown): unknown[] | undefined {
  const r = objectOf(raw);
  const req = objectOf(r?.request);
  const list = req?.permission_suggestions;
  return Array.isArray(list) && list.length > 0 ? list : undefined;
}

export interface ToolStep {
  key: string; // the agent's tool-call id, or a made-up one when it gave none
  id: string | null;
  name: string;
  title: string | null;
  input: unknown;
  state: "running" | "ok" | "failed" | "denied";
  output: string | null;
  app?: unknown;
  result?: unknown;
  // A Task / subagent call: who was asked, and what.
  subagent?: { type: string; description: string };
  terminals?: string[]; // ACP client terminals this step shows
  said?: Said; // an ACP tool call's kind, locations and content
}

export type CardState = "open" | "answered" | "withdrawn" | "cancelled" | "expired";

export type ChatItem =
  | { kind: "user"; n: number; text: string; files?: string[]; brief?: string }
  | { kind: "answer"; n: number; text: string; thought: boolean; streaming: boolean }
  | { kind: "tools"; n: number; steps: ToolStep[] }
  | { kind: "plan"; n: number; entries: PlanEntry[] }
  | {
      kind: "permission";
      n: number;
      requestId: string;
      tool: string;
      detail: string;
      input: unknown;
      options: PermOption[];
      state: CardState;
      answer?: string; // the chosen option's label
      toolId?: string; // the tool call it is about, where the producer says
      // An ACP agent's request: what it and its tool call said it does, and
      // options whose kind, not their name, says what they do.
      said?: Said;
      agentOptions?: true;
      suggestions?: unknown[]; // what "Always allow" sends back, as Claude Code suggested it
      gate?: true; // the Orchestrator's approval card for one of its tool calls
    }
  | {
      kind: "question";
      n: number;
      requestId: string;
      text: string;
      options: string[];
      questions: unknown;
      state: CardState;
      answer?: string;
    }
  | { kind: "notice"; n: number; notice: string; text: string }
  | { kind: "limit"; n: number; provider: string; text: string }
  | { kind: "access"; n: number; provider: string; reason: string; text: string }
  | { kind: "error"; n: number; text: string }
  | { kind: "mode"; n: number; mode: string }
  | { kind: "turn-end"; n: number; stopReason: string | null; usage?: Usage; review?: { turn: number; touched: string[] } }
  | { kind: "exit"; n: number; reason: string | null }
  // Files a transcript's item brought in (read, written, named, attached),
  // shown through the media commands.
  // `mine`: they came with the person's message, and sit on its side.
  | { kind: "media"; n: number; files: MediaFile[]; mine?: boolean };

export interface MediaFile {
  path: string;
  via: string;
}

export interface Usage {
  input?: number;
  output?: number;
  total?: number;
  cost?: number;
}

export interface Mode {
  id: string;
  name: string;
  description?: string;
}

export interface QueuedMessage {
  text: string;
  files?: string[];
  // "held": kept here until the turn ends (a driver that refuses a prompt
  // while busy); "sending": on its way; "queued": the driver keeps it.
  state: "held" | "sending" | "queued";
  // A held one's place among every line waiting for this session (lineOrder.ts).
  seq?: number;
}

export interface ChatState {
  sessionId: string;
  agent: string;
  driver: string;
  agentSessionId: string | null;
  items: ChatItem[];
  busy: boolean;
  // What the person asked for and the driver has not confirmed yet.
  pending: "cancel" | "stop" | null;
  mode: string | null;
  modes: Mode[];
  commands: string[]; // slash commands the agent offers
  queue: QueuedMessage[];
  open: string[]; // request ids of the cards waiting on the person, oldest first
  ended: boolean;
  turns: number;
  next: number; // the next item's number (stable keys for the view)
  // Where each tool step is: its key → [item index, step index].
  tools: Record<string, [number, number]>;
  terminals: Record<string, { output: string; exited: boolean; exitCode: number | null }>;
  // The conversation before this run of the session, from its transcript.
  history: ChatItem[];
  historyStamp: string | null;
  // The files the transcript says live items brought (by item number),
  // shown after those items as a transcript's own history shows them.
  liveMedia: Record<number, MediaFile[]>;
  // The person's prompts with the transcript's time stamps (forking the
  // conversation cuts just before one of them).
  prompts: StampedPrompt[];
}

export type { StampedPrompt };

// The modes of a headless Claude Code session (its permission modes).
export const CLAUDE_MODES: Mode[] = [
  { id: "default", name: "Ask before edits" },
  { id: "acceptEdits", name: "Accept edits" },
  { id: "plan", name: "Plan only" },
  { id: "auto", name: "Auto" },
];

export function newChat(sessionId: string, agent = "", driver = ""): ChatState {
  return {
    sessionId,
    agent,
    driver,
    agentSessionId: null,
    items: [],
    busy: false,
    pending: null,
    mode: null,
    modes: driver === "claude-stream" ? CLAUDE_MODES.slice() : [],
    commands: [],
    queue: [],
    open: [],
    ended: false,
    turns: 0,
    next: 1,
    tools: {},
    terminals: {},
    history: [],
    historyStamp: null,
    liveMedia: {},
    prompts: [],
  };
}

// The person's own actions, applied beside the agent's events.
export type LocalAction =
  | { type: "sent"; text: string; files?: string[]; hold: boolean; seq?: number }
  | { type: "send-failed"; text: string; message: string }
  | { type: "answering"; requestId: string; label: string }
  | { type: "answer-failed"; requestId: string }
  | { type: "answered"; requestId: string; label: string }
  | { type: "cancel" }
  | { type: "stop" }
  | { type: "refused"; message: string } // a command's rejection, shown where it happened
  | { type: "terminal"; terminalId: string; data: string; exited?: boolean; exitCode?: number | null };

type NewItem = ChatItem extends infer I ? (I extends ChatItem ? Omit<I, "n"> : never) : never;

function push(s: ChatState, item: NewItem): ChatItem {
  const full = { ...item, n: s.next++ } as ChatItem;
  s.items.push(full);
  return full;
}

function last(s: ChatState): ChatItem | undefined {
  return s.items[s.items.length - 1];
}

function closeStreaming(s: ChatState): void {
  const tail = last(s);
  if (tail && tail.kind === "answer" && tail.streaming) tail.streaming = false;
}

function closeCards(s: ChatState, state: CardState): void {
  if (s.open.length === 0) return;
  const open = new Set(s.open);
  for (const item of s.items) {
    if ((item.kind === "permission" || item.kind === "question") && item.state === "open" && open.has(item.requestId)) {
      // An answer on its way counts: the agent may end its turn before the
      // page hears that its answer arrived.
      const sending = answering.get(s)?.get(item.requestId);
      item.state = sending !== undefined ? "answered" : state;
      if (sending !== undefined) item.answer = sending;
    }
  }
  s.open = [];
}

// Answers sent and not yet confirmed, per conversation (kept beside the
// store's state, which holds only what is shown).
const answering = new WeakMap<object, Map<string, string>>();
function sendingOf(s: ChatState): Map<string, string> {
  let m = answering.get(s);
  if (!m) answering.set(s, (m = new Map()));
  return m;
}

function closeCard(s: ChatState, requestId: string, state: CardState, answer?: string): boolean {
  if (!s.open.includes(requestId)) return false;
  s.open = s.open.filter((r) => r !== requestId);
  for (let i = s.items.length - 1; i >= 0; i--) {
    const item = s.items[i]!;
    if ((item.kind === "permission" || item.kind === "question") && item.requestId === requestId && item.state === "open") {
      item.state = state;
      if (answer !== undefined) item.answer = answer;
      break;
    }
  }
  return true;
}

function finishRunningTools(s: ChatState, state: ToolStep["state"]): void {
  for (const [key, [at, step]] of Object.entries(s.tools)) {
    const item = s.items[at];
    if (item?.kind === "tools") {
      const t = item.steps[step];
      if (t && t.state === "running") t.state = state;
    }
    delete s.tools[key];
  }
}

function objectOf(v: unknown): Record<string, unknown> | undefined {
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : undefined;
}

function subagentOf(name: string, input: unknown): ToolStep["subagent"] {
  if (name !== "Task" && name !== "Agent") return undefined;
  const o = objectOf(input);
  if (!o) return undefined;
  const type = typeof o.subagent_type === "string" ? o.subagent_type : "agent";
  const description = typeof o.description === "string" ? o.description : typeof o.prompt === "string" ? o.prompt : "";
  return { type, description };
}

// Usage numbers where a producer keeps them in the raw document of a turn's
// end (an ACP prompt answer, a Claude Code result).
export function usageOf(raw: unknown): Usage | undefined {
  const o = objectOf(raw);
  const u = objectOf(o?.usage) ?? objectOf(objectOf(o?._meta)?.usage);
  const out: Usage = {};
  const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : undefined);
  if (u) {
    out.input = num(u.inputTokens) ?? num(u.input_tokens);
    out.output = num(u.outputTokens) ?? num(u.output_tokens);
    out.total = num(u.totalTokens) ?? num(u.total_tokens);
  }
  const cost = num(o?.total_cost_usd) ?? num(o?.cost);
  if (cost !== undefined) out.cost = cost;
  return Object.values(out).some((v) => v !== undefined) ? out : undefined;
}

function modesOf(raw: unknown): Mode[] | undefined {
  const list = objectOf(raw)?.availableModes;
  if (!Array.isArray(list)) return undefined;
  const out: Mode[] = [];
  for (const m of list) {
    const o = objectOf(m);
    if (o && typeof o.id === "string") {
      out.push({
        id: o.id,
        name: typeof o.name === "string" && o.name ? o.name : o.id,
        ...(typeof o.description === "string" ? { description: o.description } : {}),
      });
    }
  }
  return out;
}

// The text the person wrote and the driver started a turn with leaves the
// queue (the first prompt may carry the session's brief in front of it).
// Takes the message a turn started with out of the queue: its files stay
// with the person's message in the conversation.
function dequeue(s: ChatState, prompt: string): string[] | undefined {
  const at = s.queue.findIndex((q) => q.state !== "held" && (q.text === prompt || prompt.endsWith(`\n${q.text}`)));
  if (at < 0) return undefined;
  return s.queue.splice(at, 1)[0]!.files;
}

const BRIEF = /^<cloud-brief>\n([\s\S]*?)\n<\/cloud-brief>\n\n/;

// A prompt without the brief the app put in front of it, and that brief.
export function splitBrief(prompt: string): { text: string; brief?: string } {
  const m = BRIEF.exec(prompt);
  return m ? { text: prompt.slice(m[0].length), brief: m[1]! } : { text: prompt };
}

const QUIET_NOTICES = new Set(["commands", "subagent_start", "subagent_stop"]);

export function applyEvent(s: ChatState, env: AgentEnvelope): void {
  const e: AgentEvent = env.event;
  if (env.agent) s.agent = env.agent;
  if (env.driver && env.driver !== s.driver) {
    s.driver = env.driver;
    if (env.driver === "claude-stream" && s.modes.length === 0) s.modes = CLAUDE_MODES.slice();
  }
  if (env.agent_session_id) s.agentSessionId = env.agent_session_id;
  switch (e.type) {
    case "session_start":
      if (e.agent_session_id) s.agentSessionId = e.agent_session_id;
      return;
    case "turn_start": {
      closeStreaming(s);
      s.busy = true;
      s.turns++;
      const files = dequeue(s, e.prompt);
      const { text, brief } = splitBrief(e.prompt);
      push(s, { kind: "user", text, ...(brief !== undefined ? { brief } : {}), ...(files?.length ? { files: files.slice() } : {}) });
      return;
    }
    case "message": {
      if (!e.text) return;
      const tail = last(s);
      if (tail && tail.kind === "answer" && tail.thought === e.thought && tail.streaming) {
        // Claude Code sends whole blocks; ACP agents send pieces of one.
        tail.text += s.driver === "claude-stream" ? `\n\n${e.text}` : e.text;
      } else {
        closeStreaming(s);
        push(s, { kind: "answer", text: e.text, thought: e.thought, streaming: true });
      }
      return;
    }
    case "tool_start": {
      closeStreaming(s);
      let tail = last(s);
      if (!tail || tail.kind !== "tools") tail = push(s, { kind: "tools", steps: [] });
      if (tail.kind !== "tools") return;
      const key = e.id ?? `anon-${s.next}-${tail.steps.length}`;
      const existing = e.id ? s.tools[e.id] : undefined;
      if (existing) {
        // The same call announced again: keep the one step.
        const item = s.items[existing[0]];
        if (item?.kind === "tools") {
          const step = item.steps[existing[1]];
          if (step) {
            step.input = e.input;
            if (e.title) step.title = e.title;
            if (env.driver === "acp") step.said = saidOf(env.raw);
          }
        }
        return;
      }
      const step: ToolStep = { key, id: e.id, name: e.name, title: e.title, input: e.input, state: "running", output: null };
      const sub = subagentOf(e.name, e.input);
      if (sub) step.subagent = sub;
      if (env.driver === "acp") step.said = saidOf(env.raw);
      tail.steps.push(step);
      s.tools[key] = [s.items.length - 1, tail.steps.length - 1];
      return;
    }
    case "tool_end": {
      const key = e.id ?? Object.keys(s.tools).find((k) => k.startsWith("anon-"));
      const at = key !== undefined ? s.tools[key] : undefined;
      let step: ToolStep | undefined;
      if (at) {
        const item = s.items[at[0]];
        if (item?.kind === "tools") step = item.steps[at[1]];
        delete s.tools[key!];
      }
      if (!step) {
        // An end without its start (a hook that saw only the end): one step of its own.
        closeStreaming(s);
        let tail = last(s);
        if (!tail || tail.kind !== "tools") tail = push(s, { kind: "tools", steps: [] });
        if (tail.kind !== "tools") return;
        step = { key: e.id ?? `anon-${s.next}`, id: e.id, name: e.name, title: null, input: null, state: "running", output: null };
        tail.steps.push(step);
      }
      step.state = e.ok ? "ok" : e.output === "denied" ? "denied" : "failed";
      step.output = e.output;
      if (e.app !== undefined) step.app = e.app;
      if (e.result !== undefined) step.result = e.result;
      const term = e.output?.match(/^Terminal (\S+)$/m);
      if (term && !step.terminals?.includes(term[1]!)) step.terminals = [...(step.terminals ?? []), term[1]!];
      return;
    }
    case "needs_permission": {
      closeStreaming(s);
      const requestId = e.request_id ?? "";
      closeCard(s, requestId, "withdrawn"); // the same id asked again replaces the old card
      const toolId = toolIdOfRequest(env.raw);
      // An ACP agent's own request; the app's approval cards ride the same
      // driver but keep their own options and labels.
      const acp = env.driver === "acp" && objectOf(env.raw)?.cloud_gate === undefined;
      const earlier = acp && toolId ? stepOf(s, toolId)?.said : undefined;
      const suggestions = suggestionsOf(env.raw);
      push(s, {
        kind: "permission",
        requestId,
        tool: e.tool,
        detail: e.detail,
        input: e.input,
        options: e.options,
        state: "open",
        ...(toolId ? { toolId } : {}),
        ...(acp ? { said: mergeSaid(saidOf(objectOf(env.raw)?.toolCall), earlier), agentOptions: true as const } : {}),
        ...(suggestions ? { suggestions } : {}),
        // Only the gate's own event is its card: a hook's body, which the
        // session's processes write, may carry the same member.
        ...(env.driver !== "claude-pty" && objectOf(env.raw)?.cloud_gate !== undefined ? { gate: true as const } : {}),
      });
      if (requestId && e.options.length > 0) s.open.push(requestId);
      return;
    }
    case "question": {
      closeStreaming(s);
      const requestId = e.request_id ?? "";
      closeCard(s, requestId, "withdrawn");
      push(s, { kind: "question", requestId, text: e.text, options: e.options, questions: e.questions ?? null, state: "open" });
      if (requestId) s.open.push(requestId);
      return;
    }
    case "plan": {
      // One plan per turn, updated in place; a plan of an earlier turn stays as it was.
      for (let i = s.items.length - 1; i >= 0; i--) {
        const item = s.items[i]!;
        if (item.kind === "user") break;
        if (item.kind === "plan") {
          item.entries = e.entries;
          return;
        }
      }
      closeStreaming(s);
      push(s, { kind: "plan", entries: e.entries });
      return;
    }
    case "mode": {
      const modes = modesOf(env.raw);
      if (modes && modes.length) s.modes = modes;
      if (s.mode !== null && s.mode !== e.id) push(s, { kind: "mode", mode: e.id });
      s.mode = e.id;
      return;
    }
    case "turn_end": {
      closeStreaming(s);
      if (e.summary && !s.items.some((i, at) => at > lastUserAt(s) && i.kind === "answer" && !i.thought)) {
        // A hook's turn end carries the answer the terminal showed.
        push(s, { kind: "answer", text: e.summary, thought: false, streaming: false });
      }
      finishRunningTools(s, e.stop_reason === "cancelled" ? "failed" : "ok");
      closeCards(s, "expired");
      s.busy = false;
      if (s.pending === "cancel") {
        s.pending = null;
        if (e.stop_reason !== "cancelled") push(s, { kind: "notice", notice: "cancelled", text: "You cancelled this turn." });
      }
      const usage = usageOf(env.raw);
      push(s, { kind: "turn-end", stopReason: e.stop_reason, ...(usage ? { usage } : {}) });
      return;
    }
    case "error":
      closeStreaming(s);
      push(s, { kind: "error", text: e.message });
      return;
    case "limit":
      closeStreaming(s);
      push(s, { kind: "limit", provider: e.provider, text: e.message });
      return;
    case "access":
      closeStreaming(s);
      push(s, { kind: "access", provider: e.provider, reason: e.reason, text: e.message });
      return;
    case "notice": {
      if (e.kind === "withdrawn") {
        // The card's key comes in the raw document (the notice itself holds
        // only kind and message); without it, only a lone open card is meant.
        const raw = objectOf(env.raw)?.request_id;
        const key = typeof raw === "string" ? raw : e.request_id;
        const closed = key !== undefined ? closeCard(s, key, "withdrawn") : s.open.length === 1 && closeCard(s, s.open[0]!, "withdrawn");
        // The closed card says it; a notice that closed nothing is shown.
        if (!closed) push(s, { kind: "notice", notice: e.kind, text: e.message });
        return;
      }
      if (e.kind === "commands") {
        s.commands = e.message.split(" ").filter(Boolean);
        return;
      }
      if (e.kind === "queued") {
        const q = s.queue.find((m) => m.state === "sending");
        if (q) q.state = "queued";
        return; // the queue shows it
      }
      if (e.kind === "error" && / waiting message\(s\) were not sent/.test(e.message)) s.queue = s.queue.filter((q) => q.state === "held");
      if (!e.message && QUIET_NOTICES.has(e.kind)) return;
      if (!e.message) return; // an update kind this view does not show
      closeStreaming(s);
      push(s, { kind: "notice", notice: e.kind, text: e.message });
      return;
    }
    case "status":
      return;
    case "exit": {
      closeStreaming(s);
      finishRunningTools(s, "failed");
      closeCards(s, "expired");
      s.busy = false;
      s.ended = true;
      s.pending = null;
      s.queue = s.queue.filter((q) => q.state === "held");
      push(s, { kind: "exit", reason: e.reason });
      return;
    }
  }
}

function lastUserAt(s: ChatState): number {
  for (let i = s.items.length - 1; i >= 0; i--) if (s.items[i]!.kind === "user") return i;
  return -1;
}

export function applyLocal(s: ChatState, a: LocalAction): void {
  switch (a.type) {
    case "sent":
      s.queue.push({ text: a.text, ...(a.files?.length ? { files: a.files } : {}), state: a.hold ? "held" : "sending", ...(a.hold && a.seq !== undefined ? { seq: a.seq } : {}) });
      return;
    case "send-failed": {
      const at = s.queue.findIndex((q) => q.text === a.text);
      if (at >= 0) s.queue.splice(at, 1);
      push(s, { kind: "error", text: a.message });
      return;
    }
    case "answering":
      sendingOf(s).set(a.requestId, a.label);
      return;
    case "answer-failed":
      sendingOf(s).delete(a.requestId);
      return;
    case "answered":
      sendingOf(s).delete(a.requestId);
      closeCard(s, a.requestId, "answered", a.label);
      return;
    case "cancel":
      s.pending = "cancel";
      // The driver refuses every open card before it interrupts the turn.
      closeCards(s, "cancelled");
      return;
    case "stop":
      s.pending = "stop";
      closeCards(s, "cancelled");
      return;
    case "refused":
      push(s, { kind: "error", text: a.message });
      return;
    case "terminal": {
      if (!s.terminals[a.terminalId]) {
        // A terminal no step names yet runs under the step that is running now.
        const at = Object.values(s.tools).pop();
        const item = at ? s.items[at[0]] : undefined;
        const step = item?.kind === "tools" ? item.steps[at![1]] : undefined;
        if (step && !step.terminals?.includes(a.terminalId)) step.terminals = [...(step.terminals ?? []), a.terminalId];
      }
      const t = (s.terminals[a.terminalId] ??= { output: "", exited: false, exitCode: null });
      t.output += a.data;
      if (t.output.length > 200_000) t.output = t.output.slice(-200_000);
      if (a.exited) {
        t.exited = true;
        t.exitCode = a.exitCode ?? null;
      }
      return;
    }
  }
}

// Messages the person sent while a turn ran, taken from the hold once that
// turn ended: the first one goes now, the rest stay.
// The place of the first held message among the session's waiting lines:
// one held before lines were numbered goes first.
export function firstHeld(s: ChatState): number | undefined {
  if (s.busy || s.ended) return undefined;
  const q = s.queue.find((m) => m.state === "held");
  return q ? (q.seq ?? 0) : undefined;
}

export function takeHeld(s: ChatState): QueuedMessage | undefined {
  if (s.busy || s.ended) return undefined;
  const at = s.queue.findIndex((q) => q.state === "held");
  if (at < 0) return undefined;
  const [q] = s.queue.splice(at, 1);
  return q;
}

function stepOf(s: ChatState, id: string): ToolStep | undefined {
  const at = s.tools[id];
  const item = at ? s.items[at[0]] : undefined;
  return item?.kind === "tools" ? item.steps[at![1]] : undefined;
}

// The tool call a permission request is about: Claude Code's control request
// names its tool use, an ACP request its tool call.
export function toolIdOfRequest(raw: unknown): string | undefined {
  const r = objectOf(raw);
  const id = objectOf(r?.request)?.tool_use_id ?? objectOf(r?.toolCall)?.toolCallId;
  return typeof id === "string" ? id : undefined;
}

// Does this driver keep messages sent during a turn itself?
export function driverQueues(driver: string): boolean {
  return driver === "claude-stream";
}
