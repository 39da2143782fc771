// The questions a driven session is waiting on (permission requests, its
// own questions, the Orchestrator's approval cards), kept in the page's
// session storage. The page can load again while the app and its agents go
// on (its web process died, or it was reloaded); the native side then still
// waits, but no event brings the card back. The cards of sessions still
// running are heard again from here, as if the event came anew, so every
// view that drew them draws them again.
import { echo, listen } from "../bridge/native";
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
  for (const fn of [...settledListeners]) fn(session, requestId, optionId);
  const all = read();
  if (!(keyOf(session, requestId) in all)) return;
  delete all[keyOf(session, requestId)];
  write(all);
}

export function hearAsk(env: Env): void {
  const session = env?.ws_session;
  const e = env?.event;
  if (!session || !e) return;
  if ((e.type === "needs_permission" || e.type === "question") && typeof e.request_id === "string" && e.request_id) {
    const all = read();
    const key = keyOf(session, e.request_id);
    all[key] = { ...env, heardAt: all[key]?.heardAt ?? Date.now() };
    write(all);
    return;
  }
  const raw = env.raw as { request_id?: unknown } | undefined;
  if (e.type === "notice" && e.kind === "withdrawn" && typeof raw?.request_id === "string") return askSettled(session, raw.request_id);
  // The turn is over or the session went: nothing of it waits any more.
  if (e.type === "turn_end" || e.type === "exit" || e.type === "error") {
    const all = read();
    const kept = Object.fromEntries(Object.entries(all).filter(([, v]) => v.ws_session !== session));
    if (Object.keys(kept).length !== Object.keys(all).length) write(kept);
  }
}

export function startOpenAsks(): () => void {
  return listen("agent-event", (env) => hearAsk(env as Env));
}

// After a load: the asks of sessions that still run are heard again, in the
// order they came; those of the others are dropped.
export function replayOpenAsks(live: ReadonlySet<string>): void {
  const all = read();
  const kept = Object.fromEntries(Object.entries(all).filter(([, v]) => v.ws_session && live.has(v.ws_session)));
  write(kept);
  for (const { heardAt, ...env } of Object.values(kept)) {
    if (typeof env.event?.request_id === "string" && heardAt) noteGateShown(env.ws_session!, env.event.request_id, heardAt);
    echo("agent-event", env as never);
  }
}
