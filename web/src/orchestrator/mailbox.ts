// Sends the bus's messages for the Orchestrator into its conversations: a
// conversation in its turn gets them once the turn is over (an agent in its
// turn refuses a new message), several at once as one message. A message
// counts as sent only once the conversation took it, so one still waiting
// when the app quits goes after the restart.
import type { AgentRow, BusMessage } from "../state/bus";
import { sessionById, sessions } from "../state/sessions";
import { type Mail, type Sent, markSent, routeMail, senderOf } from "./busMail";
import { deliver } from "./sessionTools";
import { sentenceOf } from "../bridge";
import { toast } from "../state/toasts";
import { produce } from "solid-js/store";
import { orch, scheduleKeep, setOrch } from "./store";
import { carry } from "./permits";

const waiting = new Map<string, Mail[]>();
const told = new Set<string>();
const asked = new Set<string>();
// Keys on their way into a conversation: not routed again meanwhile.
const sending = new Set<string>();
let ready = false;
let refresh: () => Promise<void> = async () => {};

// From the moment the kept record and the workspace are back: before that,
// what was sent already is not known.
export function mailReady(read: () => Promise<void>): void {
  refresh = read;
  if (!orch.mail) keepSent({ since: Date.now(), keys: {} });
  ready = true;
}

// Replaced whole: keys dropped from the record must not stay behind.
function keepSent(next: Sent): void {
  setOrch(produce((s) => void (s.mail = next)));
  scheduleKeep();
}

const sent = (): Sent => orch.mail ?? { since: Date.now(), keys: {} };
const pendingKeys = () => new Set([...sending, ...[...waiting.values()].flat().map((m) => m.key)]);

// The bus as the page holds it now. A message to "queen" from an agent the
// page has no row for yet (the stream's copy came first) waits for one read
// of the bus, which names the agent's session, so it reaches its owner.
export async function hearMail(messages: readonly BusMessage[], agents: readonly AgentRow[], now = Date.now()): Promise<number> {
  if (!ready) return 0;
  const unknown = messages.filter(
    (m) => typeof m.to === "string" && m.to.trim().toLowerCase() === "queen" && !senderOf(m, agents, sessions.list) && !agents.some((a) => a.agent_id === m.from),
  );
  const fresh = unknown.filter((m) => !asked.has(String(m.id ?? `${m.from}${String(m.timestamp)}`)));
  if (fresh.length) {
    for (const m of fresh) asked.add(String(m.id ?? `${m.from}${String(m.timestamp)}`));
    await refresh().catch(() => {});
    return 0;
  }
  const mail = routeMail(messages, agents, sessions.list, sent(), pendingKeys(), now);
  for (const m of mail) waiting.set(m.conversation, [...(waiting.get(m.conversation) ?? []), m]);
  await flushMail();
  return mail.length;
}

export async function flushMail(): Promise<void> {
  for (const [id, list] of [...waiting]) {
    const q = sessionById(id);
    if (!q) {
      waiting.delete(id);
      continue;
    }
    if (q.state === "working" || q.state === "starting" || q.state === "ended") continue;
    waiting.delete(id);
    for (const m of list) sending.add(m.key);
    try {
      // A post of a worker whose turn asks makes the turn it starts here ask.
      for (const m of list) if (m.from) carry("bus message", { kind: "worker", session: m.from }, q.id);
      await deliver(q, list.map((m) => m.line).join("\n\n"));
    } catch (error) {
      waiting.set(id, [...list, ...(waiting.get(id) ?? [])]);
      // On a host the refusal says why (only a shell is left there): told once.
      const why = `${id}\u0000${sentenceOf(error)}`;
      if (q.kind === "terminal" && q.host && !told.has(why)) {
        told.add(why);
        toast.error(`Bus messages for ${q.title} wait: ${sentenceOf(error)}`);
      }
      continue;
    } finally {
      for (const m of list) sending.delete(m.key);
    }
    keepSent(markSent(sent(), list));
  }
}

export function forgetMail(): void {
  waiting.clear();
  asked.clear();
  told.clear();
  sending.clear();
  ready = false;
}
