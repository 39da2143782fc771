// Lines that wait for a session's turn to end, whoever wrote them (the
// person's held messages, the Orchestrator's queued lines, bus mail): at
// each turn's end one message goes, made of the earliest lines written, so
// they reach the agent in the order they were written.
import { onAgentEffects } from "./agentEvents";

let seq = 0;

// A number for a line as it is written: the order they go out in.
export const lineSeq = (): number => ++seq;

export interface LineSource {
  // The number of the earliest line it holds for the session, if any.
  first(session: string): number | undefined;
  // Sends, as one message, its lines for the session written before
  // `before`; answers whether they went (a refused send keeps them).
  send(session: string, before: number): Promise<boolean>;
}

const sources = new Set<LineSource>();

export function addLineSource(source: LineSource): () => void {
  sources.add(source);
  return () => void sources.delete(source);
}

// The session is free: the earliest waiting lines go. Answers whether any did.
export async function sendNextLine(session: string): Promise<boolean> {
  let best: LineSource | undefined;
  let at = Infinity;
  let next = Infinity;
  for (const s of sources) {
    const f = s.first(session);
    if (f === undefined) continue;
    if (f < at) {
      next = at;
      at = f;
      best = s;
    } else if (f < next) next = f;
  }
  if (!best) return false;
  return best.send(session, next).catch(() => false);
}

// One send at each turn's end, once every view has taken the end in (the
// sessions view marks the session free last).
export function startLineOrder(): () => void {
  return onAgentEffects((env) => {
    const id = env?.ws_session;
    if (env?.event?.type !== "turn_end" || !id) return;
    setTimeout(() => void sendNextLine(id), 0);
  });
}
