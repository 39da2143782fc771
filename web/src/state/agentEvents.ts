// The page hears "agent-event" in one place. Each envelope goes through one
// pure reducer into the shared agent state (turns, open asks, ends, per
// session), then to the readers the views registered, in the order they
// registered, each with the envelope and the state as it now is.
//
// The chat's conversation is not here: its reducer lives with the chat and
// is run by the chat's reader, so state/ imports no view and the streaming
// text of a reply is touched once, in the chat's own fine-grained store.
import { createStore, produce } from "solid-js/store";
import { type AgentEnvelope, listen, native } from "../bridge";

export interface AgentAsk {
  kind: "permission" | "question";
  heardAt: number; // when the card was first heard (an approval card lapses from then)
}

export interface AgentSessionState {
  turnsEnded: number;
  inTurn: boolean; // a turn started and has not ended yet
  ended: boolean; // the driven agent's exit came (a start again clears it)
  asks: Record<string, AgentAsk>; // by request id, what the session waits on
  error: string | null; // the last failure's sentence, until the next turn starts
}

export interface AgentEventState {
  turnsEnded: number; // over every session: an agent's work may have changed files
  sessions: Record<string, AgentSessionState>;
}

export function newAgentEventState(): AgentEventState {
  return { turnsEnded: 0, sessions: {} };
}

function sessionOf(state: AgentEventState, id: string): AgentSessionState {
  return (state.sessions[id] ??= { turnsEnded: 0, inTurn: false, ended: false, asks: {}, error: null });
}

function clearAsks(s: AgentSessionState): void {
  for (const r of Object.keys(s.asks)) delete s.asks[r];
}

// What one envelope does to the state. It changes the given state in place
// and returns it, so inside a Solid `produce` only what the event changed is
// written; events it has nothing to say about (text deltas) write nothing.
export function reduceAgentEvent(state: AgentEventState, env: AgentEnvelope, now: number): AgentEventState {
  const id = env?.ws_session;
  const e = env?.event;
  if (!id || !e) return state;
  switch (e.type) {
    case "turn_start": {
      const s = sessionOf(state, id);
      s.inTurn = true;
      s.ended = false;
      if (s.error !== null) s.error = null;
      return state;
    }
    case "needs_permission":
    case "question": {
      if (typeof e.request_id !== "string" || !e.request_id) return state;
      const s = sessionOf(state, id);
      if (!s.asks[e.request_id]) s.asks[e.request_id] = { kind: e.type === "question" ? "question" : "permission", heardAt: now };
      return state;
    }
    case "notice": {
      // The agent no longer waits on that request.
      const raw = env.raw as { request_id?: unknown } | null | undefined;
      const request = typeof raw?.request_id === "string" ? raw.request_id : undefined;
      if (e.kind !== "withdrawn" || !request) return state;
      const s = state.sessions[id];
      if (s?.asks[request]) delete s.asks[request];
      return state;
    }
    case "turn_end":
    case "exit":
    case "error": {
      // The turn is over or the session went: nothing of it waits any more.
      const s = sessionOf(state, id);
      clearAsks(s);
      s.inTurn = false;
      if (e.type === "turn_end") {
        s.turnsEnded += 1;
        state.turnsEnded += 1;
      } else if (e.type === "exit") s.ended = true;
      else s.error = typeof e.message === "string" ? e.message : "";
      return state;
    }
    default:
      return state;
  }
}

// The person's answer reached the session: its card no longer waits.
export function settleAsk(state: AgentEventState, id: string, requestId: string): AgentEventState {
  const s = state.sessions[id];
  if (s?.asks[requestId]) delete s.asks[requestId];
  return state;
}

const [agentState, setAgentState] = createStore<AgentEventState>(newAgentEventState());
export { agentState };

export function askSettledInState(id: string, requestId: string): void {
  if (agentState.sessions[id]?.asks[requestId]) setAgentState(produce((s) => void settleAsk(s, id, requestId)));
}

export type AgentEventReader = (env: AgentEnvelope, state: AgentEventState) => void;

const readers = new Set<AgentEventReader>();
let unlisten: (() => void) | undefined;
let heardOn: unknown;

function hear(env: AgentEnvelope): void {
  setAgentState(produce((s) => void reduceAgentEvent(s, env, Date.now())));
  for (const r of [...readers]) if (readers.has(r)) r(env, agentState);
}

// Registers a view's reader; the page listens while any reader is there
// (and again when the bridge was replaced, as a test's fresh bridge is).
export function readAgentEvents(reader: AgentEventReader): () => void {
  readers.add(reader);
  if (!unlisten || heardOn !== native()) {
    unlisten?.();
    heardOn = native();
    unlisten = listen("agent-event", hear);
  }
  return () => {
    if (!readers.delete(reader) || readers.size) return;
    unlisten?.();
    unlisten = undefined;
    heardOn = undefined;
  };
}
