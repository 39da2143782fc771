// Handing words to a session, now or once its turn ends: below the session
// tools and the reminders, which both send. Every road takes Words, and
// here the words lend the asking of whoever wrote them to the session that
// now holds them (permits.ts `hold`).
import { invoke } from "../bridge";
import { type Session, type SessionControl, type SessionStart, sessionById } from "../state/sessions";
import { addLineSource, lineSeq, sendNextLine } from "../state/lineOrder";
import { refuse } from "./find";
import { hold } from "./permits";
import { type Words, joinWords } from "./words";

export async function deliver(s: Session, w: Words): Promise<void> {
  if (s.state === "ended") refuse(`${s.title} has ended; restart it with cloud_restart_session first.`);
  // Lent before it is sent: an agent may act on it at once.
  hold(s.id, w.from, "wrote");
  if (s.kind === "terminal" && s.host) await invoke("remote_submit", { host: s.host, id: s.id, text: w.text });
  else if (s.kind === "terminal") await invoke("write_pty", { id: s.id, data: `${w.text}\r` });
  else await invoke("agent_prompt", { id: s.id, text: w.text });
}

// An answer to the question a session waits on: what it says is words too.
export async function answerQuestion(s: Session, requestId: string, w: Words): Promise<void> {
  hold(s.id, w.from, "wrote");
  await invoke("agent_respond", { id: s.id, requestId, optionId: w.text });
}

// A start whose first prompt goes with the start itself (Claude Code's).
export async function startWith(control: SessionControl, request: Omit<SessionStart, "prompt">, prompt?: Words): Promise<Session> {
  const started = await control.start!({ ...request, ...(prompt ? { prompt: prompt.text } : {}) });
  if (prompt) hold(started.id, prompt.from, "wrote");
  return started;
}

// Lines for a session in its turn: they go once it ends (an agent in its
// turn refuses a new message), in the order written among every line that
// waits for it (the person's held ones too).
const waiting = new Map<string, { seq: number; w: Words }[]>();

addLineSource({
  first: (id) => waiting.get(id)?.[0]?.seq,
  send: async (id, before) => {
    const q = sessionById(id);
    const list = waiting.get(id) ?? [];
    if (!q || q.state === "ended") {
      waiting.delete(id);
      return false;
    }
    const now = list.filter((l) => l.seq < before);
    const later = list.filter((l) => l.seq >= before);
    if (later.length) waiting.set(id, later);
    else waiting.delete(id);
    try {
      await deliver(q, joinWords(now.map((l) => l.w), "\n\n"));
      return true;
    } catch {
      waiting.set(id, [...now, ...(waiting.get(id) ?? [])]);
      return false;
    }
  },
});

const inTurn = (s: Session) => s.state === "working" || s.state === "starting";

export async function deliverWhenFree(id: string, w: Words): Promise<void> {
  const q = sessionById(id);
  if (!q || q.state === "ended") return;
  // Claude Code's driver keeps its own queue, in the order it is given.
  if (inTurn(q) && q.kind !== "claude-stream") {
    waiting.set(id, [...(waiting.get(id) ?? []), { seq: lineSeq(), w }]);
    return;
  }
  try {
    await deliver(q, w);
  } catch {
    waiting.set(id, [...(waiting.get(id) ?? []), { seq: lineSeq(), w }]);
  }
}

// Sends what waited for sessions that are free now, and that no turn's end
// sent (a terminal, a start that came up): the clock's pass.
export async function flushWaiting(): Promise<void> {
  for (const id of [...waiting.keys()]) {
    const q = sessionById(id);
    if (!q || q.state === "ended") {
      waiting.delete(id);
      continue;
    }
    if (inTurn(q)) continue;
    await sendNextLine(id);
  }
}

export function forgetWaiting(): void {
  waiting.clear();
}
