// The questions a driven session is waiting on (permission requests, its
// own questions, the Orchestrator's approval cards), kept in the page's
// session storage. The page can load again while the app and its agents go
// on (its web process died, or it was reloaded); the native side then still
// waits, but no event brings the card back. The cards of sessions still
// running are heard again from here, as if the event came anew, so every
// view that drew them draws them again.
import { echo } from "../bridge/native";
import type { AgentEnvelope } from "../bridge/events";
import { type AgentEventState, type SessionGlance, askSettledInState, onAgentEffects } from "./agentEvents";
import { noteGateShown } from "./gateLapse";

const KEY = "corvex.open-asks";

type Env = { ws_session?: string; raw?: unknown; event?: { type?: unknown; request_id?: unknown; kind?: unknown } };
// The event, and when it was first heard (an approval card lapses from then).
type Held = Env & { heardAt?: number };

function read(): Record<string, Held> {
  try {
    const text = globalThis.sessionStorage?.getItem(KEY);
    const v = text ? (JSON.parse(text) as unknown) : {};
    return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, Held>) : {};
  } catch {
    return {};
  }
}

function write(all: Record<string, Held>): void {
  try {
    if (Object.keys(all).length) globalThis.sessionStorage?.setItem(KEY, JSON.stringify(all));
    else globalThis.sessionStorage?.removeItem(KEY);
  } catch {
    // A full or missing storage only loses what a reload could bring back.
  }
}

const keyOf = (session: string, requestId: string) => `${session}\n${requestId}`;

// The envelopes heard again after a load, and the asks they brought back.
// Each was told (notified, written to the logbook) when it first came, and
// came to a chat whose conversation its transcript still holds.
const replaying = new WeakSet<object>();
const replayed = new Set<string>();

export const isReplayed = (env: unknown): boolean => typeof env === "object" && env !== null && replaying.has(env);
export const wasReplayed = (session: string, requestId: string): boolean => replayed.has(keyOf(session, requestId));

// Who is told of an answer given in any view, so that a card drawn in
// several places closes in all of them.
const settledListeners = new Set<(session: string, requestId: string, optionId: string) => void>();

export function onAskSettled(fn: (session: string, requestId: string, optionId: string) => void): () => void {
  settledListeners.add(fn);
  return () => settledListeners.delete(fn);
}

// The person's answer (`optionId`) reached the session: its card is not
// brought back, and every view that drew it closes it.
export function askSettled(session: string, requestId: string, optionId = ""): void {
  askSettledInState(session, requestId);
  for (const fn of [...settledListeners]) fn(session, requestId, optionId);
  const all = read();
  if (!(keyOf(session, requestId) in all)) return;
  delete all[keyOf(session, requestId)];
  write(all);
}

// Keeps the stored cards of the envelope's session in line with what the
// agent state says it still waits on.
function keepAsks(env: AgentEnvelope, _before: SessionGlance, state: AgentEventState): void {
  const session = env?.ws_session;
  const e = env?.event;
  if (!session || !e) return;
  const asks = state.sessions[session]?.asks ?? {};
  if (e.type === "needs_permission" || e.type === "question") {
    const request = e.request_id;
    const at = typeof request === "string" ? asks[request] : undefined;
    if (!at || typeof request !== "string") return;
    const all = read();
    const key = keyOf(session, request);
    all[key] = { ...(env as Env), heardAt: all[key]?.heardAt ?? at.heardAt };
    write(all);
    return;
  }
  if (e.type === "notice" ? e.kind !== "withdrawn" : e.type !== "turn_end" && e.type !== "exit" && e.type !== "error") return;
  const all = read();
  const waits = ([, v]: [string, Held]) => v.ws_session !== session || (typeof v.event?.request_id === "string" && v.event.request_id in asks);
  const kept = Object.fromEntries(Object.entries(all).filter(waits));
  if (Object.keys(kept).length !== Object.keys(all).length) write(kept);
}

export function startOpenAsks(): () => void {
  return onAgentEffects(keepAsks);
}

// After a load: the asks of sessions that still run are heard again, in the
// order they came; those of the others are dropped.
export function replayOpenAsks(live: ReadonlySet<string>): void {
  const all = read();
  const kept = Object.fromEntries(Object.entries(all).filter(([, v]) => v.ws_session && live.has(v.ws_session)));
  write(kept);
  for (const { heardAt, ...env } of Object.values(kept)) {
    if (typeof env.event?.request_id === "string" && heardAt) noteGateShown(env.ws_session!, env.event.request_id, heardAt);
    replaying.add(env);
    if (typeof env.event?.request_id === "string") replayed.add(keyOf(env.ws_session!, env.event.request_id));
    echo("agent-event", env as never);
  }
}
