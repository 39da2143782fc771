// Sends the bus's messages for the Orchestrator into its conversations: a
// conversation in its turn gets them once the turn is over (an agent in its
// turn refuses a new message), several at once as one message. A message
// counts as sent only once the conversation took it, so one still waiting
// when the app quits goes after the restart.
import type { AgentRow, BusMessage } from "../state/bus";
import { sessionById, sessions } from "../state/sessions";
import { type Mail, type Sent, markSent, routeMail, senderOf } from "./busMail";
import { deliver } from "./delivery";
import { sentenceOf } from "../bridge";
import { toast } from "../state/toasts";
import { produce } from "solid-js/store";
import { orch, scheduleKeep, setOrch } from "./store";
import { writtenBy } from "./permits";
import { addLineSource, lineSeq, sendNextLine } from "../state/lineOrder";
import { type Words, appWords, builtFrom, joinWords, titleWords } from "./words";

// A message waiting for its conversation, with its words as they were when
// it came: a post of a worker that asked then keeps that, however long its
// owner stays busy. `seq` is its place among every line for the conversation.
interface Waiting extends Mail {
  seq: number;
  said: Words;
}

const waiting = new Map<string, Waiting[]>();

// The header quotes the sender's title, the text is the sender's own.
function saidOf(m: Mail): Words {
  const s = m.from ? sessionById(m.from) : undefined;
  return s ? builtFrom(m.line, [writtenBy(s.id, m.line), titleWords(s.title, s.titleFrom)]) : appWords(m.line);
}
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
  for (const m of mail) waiting.set(m.conversation, [...(waiting.get(m.conversation) ?? []), { ...m, seq: lineSeq(), said: saidOf(m) }]);
  await flushMail();
  return mail.length;
}

// At a turn's end the conversation's earliest lines go, whoever's they are.
addLineSource({
  first: (id) => waiting.get(id)?.[0]?.seq,
  send: (id, before) => flushOne(id, before),
});

// Sends what waits for conversations that are free now, in order with
// every other line that waits for them.
export async function flushMail(): Promise<void> {
  for (const id of [...waiting.keys()]) {
    const q = sessionById(id);
    if (!q) waiting.delete(id);
    else if (q.state !== "working" && q.state !== "starting" && q.state !== "ended") await sendNextLine(id);
  }
}

async function flushOne(id: string, before: number): Promise<boolean> {
  const q = sessionById(id);
  const all = waiting.get(id) ?? [];
  if (!q) {
    waiting.delete(id);
    return false;
  }
  if (q.state === "ended") return false;
  const list = all.filter((m) => m.seq < before);
  const later = all.filter((m) => m.seq >= before);
  if (later.length) waiting.set(id, later);
  else waiting.delete(id);
  for (const m of list) sending.add(m.key);
  try {
    await deliver(q, joinWords(list.map((m) => m.said), "\n\n"));
  } catch (error) {
    waiting.set(id, [...list, ...(waiting.get(id) ?? [])]);
    // On a host the refusal says why (only a shell is left there): told once.
    const why = `${id}\u0000${sentenceOf(error)}`;
    if (q.kind === "terminal" && q.host && !told.has(why)) {
      told.add(why);
      toast.error(`Bus messages for ${q.title} wait: ${sentenceOf(error)}`);
    }
    return false;
  } finally {
    for (const m of list) sending.delete(m.key);
  }
  keepSent(markSent(sent(), list));
  return true;
}

export function forgetMail(): void {
  waiting.clear();
  asked.clear();
  told.clear();
  sending.clear();
  ready = false;
}
