// Sending a line to a conversation, now or once its turn ends: below the
// session tools and the reminders, which both send.
import { invoke } from "../bridge";
import { type Session, sessionById } from "../state/sessions";
import { refuse } from "./find";

export async function deliver(s: Session, text: string): Promise<void> {
  if (s.state === "ended") refuse(`${s.title} has ended; restart it with cloud_restart_session first.`);
  if (s.kind === "terminal" && s.host) await invoke("remote_submit", { host: s.host, id: s.id, text });
  else if (s.kind === "terminal") await invoke("write_pty", { id: s.id, data: `${text}\r` });
  else await invoke("agent_prompt", { id: s.id, text });
}

// Lines for a conversation that is in its turn: they go once it is free
// (an agent in its turn refuses a new message).
const waiting = new Map<string, string[]>();

export async function deliverWhenFree(id: string, line: string): Promise<void> {
  const q = sessionById(id);
  if (!q || q.state === "ended") return;
  if (q.state === "working" || q.state === "starting") {
    waiting.set(id, [...(waiting.get(id) ?? []), line]);
    return;
  }
  try {
    await deliver(q, line);
  } catch {
    waiting.set(id, [...(waiting.get(id) ?? []), line]);
  }
}

// Sends what waited for conversations that are free now.
export async function flushWaiting(): Promise<void> {
  for (const [id, lines] of [...waiting]) {
    const q = sessionById(id);
    if (!q || q.state === "ended") {
      waiting.delete(id);
      continue;
    }
    if (q.state === "working" || q.state === "starting") continue;
    waiting.delete(id);
    try {
      await deliver(q, lines.join("\n\n"));
    } catch {
      waiting.set(id, lines);
    }
  }
}

export function forgetWaiting(): void {
  waiting.clear();
}
