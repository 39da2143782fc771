// "queen-permit": may one of the four session tools go ahead without asking
// the person? The calling conversation's own "Ask me first" decides, with the
// project's authority: observe never without the person; execute lets them
// go ahead; a project on the allow list too. With the conversation's flag
// off, message, restart and set role go ahead; a start still asks.
import { type Answer, type PermitQuestion, invoke } from "../bridge";
import { patchSession, sessionById, sessionControl, sessions } from "../state/sessions";
import type { Caller } from "./caller";
import { type Hosts, type Place, hostIdentity, placeOfRoot, samePlace } from "./place";
import { hostsRead, knownHosts, loadHostNames } from "../state/hostNames";
import { type By, pinCall, targetOrWhy } from "./target";
import { orch } from "./store";
import { type Origin, type Words, askingOrigins, wrote } from "./words";

// The native side's 4 s, less the time the answer takes to travel.
export const PERMIT_LIMIT_MS = 3_500;

export { knownHosts, loadHostNames };

const FOUR = new Set(["cloud_set_role", "cloud_start_session", "cloud_message_session", "cloud_restart_session"]);

// Whether the conversation that calls asks the person before it acts. A
// conversation the page does not know asks: its flag cannot be read, and an
// approval the person may have asked for is never skipped. A caller that is
// no conversation (the lead, an outside client) follows the page's switch.
export function asksFirst(caller: Pick<Caller, "kind" | "session">): boolean {
  if (caller.kind === "worker") return orch.rules.askFirst || startedByAsking(caller.session) || lentAsking(caller.session);
  if (caller.kind !== "queen") return orch.rules.askFirst;
  const me = sessionById(caller.session);
  return !me || me.queenAsk === true || lentAsking(caller.session);
}

// What a session that asks wrote, delivered to one that does not, stays in
// that agent's context: the receiver asks from then on, until the person
// lets it go or it starts afresh without those words (a new conversation,
// not a resume). No turn spends it. `askLent` keeps one entry per writer,
// the latest, on the session, so a reload does not lose it.
export interface Lent {
  from: string;
  name: string;
  at: number;
  words: string;
  // "wrote": delivered into its turn; "read": quoted in a tool's answer.
  how: "wrote" | "read";
}

export const lentOf = (session: string): Lent[] => {
  const v = sessionById(session)?.askLent;
  if (Array.isArray(v)) return v.filter((l): l is Lent => Boolean(l) && typeof l === "object" && typeof (l as Lent).from === "string");
  // A mark an older build kept (a number) still asks, without a why.
  return v ? [{ from: "", name: "another conversation", at: 0, words: "", how: "wrote" }] : [];
};

export const lentAsking = (session: string): boolean => lentOf(session).length > 0;

// The receiver holds `from`'s words now: each piece a session that asked
// wrote (but the receiver itself) lends it asking.
export function hold(receiver: string, from: readonly Origin[], how: Lent["how"]): void {
  const s = sessionById(receiver);
  if (!s) return;
  const fresh = askingOrigins(from).filter((o) => o.session !== receiver);
  if (!fresh.length) return;
  let list = lentOf(receiver).filter((l) => l.from);
  for (const o of fresh) list = [...list.filter((l) => l.from !== o.session), { from: o.session, name: o.name, at: Date.now(), words: o.words, how }];
  patchSession(receiver, { askLent: list });
  sessionControl()?.keep?.();
}

// The person lets the session act alone again: what it was lent goes, and
// so does the asking of the conversation that started it.
export function letGo(session: string): void {
  if (!sessionById(session)) return;
  patchSession(session, { askLent: undefined, spawnAsks: undefined, actsAlone: true });
  sessionControl()?.keep?.();
}

// Whether what this session writes now carries asking: a conversation by its
// own flag or what it holds, a worker by its starter or what it holds.
export function sessionAsks(session: string): boolean {
  const s = sessionById(session);
  if (!s) return false;
  if (s.orchestrator) return s.queenAsk === true || lentAsking(session);
  return startedByAsking(session) || lentAsking(session);
}

// A piece of text as `by` wrote it now: its origin, with whether it asks.
export function saidBy(by: By, text: string): Words {
  const session = by.session || by.kind;
  const name = by.kind === "lead" ? "the lead" : by.kind === "external" ? "an outside client" : sessionById(by.session)?.title ?? by.session;
  return wrote(text, { by: "session", session, name, asked: asking(by), at: Date.now(), words: excerpt(text) });
}

// What a session has written so far (its replies, its posts, its
// transcript), as its words now.
export const writtenBy = (session: string, text: string): Words => saidBy({ kind: sessionById(session)?.orchestrator ? "queen" : "worker", session }, text);

// The first line, cut where the card and the row quote it.
function excerpt(text: string): string {
  const line = text.trim().split("\n")[0] ?? "";
  return line.length > 60 ? `${line.slice(0, 59)}\u2026` : line;
}

const hm = (at: number) => {
  const d = new Date(at);
  return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
};

// Why the session asks though its own flag is off, in one sentence for its
// card and its row; none when it does not.
export function whyAsks(session: string): string | undefined {
  const s = sessionById(session);
  if (!s) return undefined;
  const lent = lentOf(session);
  const last = lent.reduce<Lent | undefined>((a, l) => (!a || l.at >= a.at ? l : a), undefined);
  const more = lent.length > 1 ? ` (and ${lent.length - 1} more)` : "";
  if (last && !last.from) return `${s.title} asks because another conversation wrote to it.`;
  if (last) {
    const quoted = last.words ? `: \u201c${excerpt(last.words)}\u201d` : "";
    return last.how === "read"
      ? `${s.title} asks because it read what ${last.name} wrote, at ${hm(last.at)}${quoted}${more}.`
      : `${s.title} asks because ${last.name} wrote to it at ${hm(last.at)}${quoted}${more}.`;
  }
  const starter = askingStarter(session);
  return starter ? `${s.title} asks because ${starter} started it.` : undefined;
}

// Whether text from this caller carries asking where the app delivers it.
// A worker asks by its starter or by what it holds; the page's switch alone
// does not make its words asking.
function asking(from: By | boolean): boolean {
  if (typeof from === "boolean") return from;
  if (from.kind === "worker") return startedByAsking(from.session) || lentAsking(from.session);
  return asksFirst(from);
}

// The roads by which the app itself hands one caller's text to another
// session, and where each keeps the asking: "receiver" on the session that
// holds the words from then on (hold), "session" on a session it starts for
// good (its own acting calls ask as its starter's would), "conversation" on
// a new conversation's own flag, "trigger" on the stored reminder or queued
// start, whose words keep their origin until they go out. Every road hands
// over Words: what it delivers keeps its origin, and the one delivery
// function lends it. Tool answers that quote titles or messages lend too
// (tools.ts); words an agent leaves outside the app (files, git, the
// companion's tasks) carry no origin.
export type Road =
  | "conversation message"
  | "session message"
  | "question answered"
  | "task handed over"
  | "reminder set"
  | "reminder fired"
  | "bus message"
  | "start prompt"
  | "queued start"
  | "topic start"
  | "plan tick";
export const ROADS: Record<Road, { carries: string; keeps: "receiver" | "session" | "conversation" | "trigger" }> = {
  "conversation message": { carries: "cloud_conversation_message's text into a Derar conversation", keeps: "receiver" },
  "session message": { carries: "cloud_message_session's text, to a conversation or a worker", keeps: "receiver" },
  "question answered": { carries: "cloud_message_session's answers to a session's waiting question", keeps: "receiver" },
  "task handed over": { carries: "cloud_start_on_task's instructions to a session that runs", keeps: "receiver" },
  "reminder set": { carries: "cloud_remind's text, kept until it fires", keeps: "trigger" },
  "reminder fired": { carries: "the \"Update from Corvex\" line of a reminder or trigger that fires", keeps: "receiver" },
  "bus message": { carries: "a worker's bus post, delivered to the conversation that owns it", keeps: "receiver" },
  "start prompt": { carries: "the first prompt of cloud_start_session, cloud_start_on_task and cloud_resume_session", keeps: "session" },
  "queued start": { carries: "a start past the budget, its prompt and name kept until the queue drains", keeps: "trigger" },
  "topic start": { carries: "cloud_conversation_start's mandate", keeps: "conversation" },
  "plan tick": { carries: "the pacemaker's line, quoting the titles of a conversation's sessions", keeps: "receiver" },
};

// The tools whose answers quote titles or messages sessions wrote: each
// builds them as Words, and the caller holds what they lend (tools.ts).
export const QUOTING = ["cloud_overview", "cloud_session", "cloud_messages", "cloud_history", "cloud_tasks"] as const;

// Text from `from` by `road` to session `to`: marks what the table says
// beyond the words' own lending (a start's session, a topic's flag). Answers
// whether the text carries asking.
export function carry(road: Road, from: By | boolean, to?: string): boolean {
  if (!asking(from)) return false;
  const keeps = ROADS[road].keeps;
  if (to && keeps === "session") patchSession(to, { spawnAsks: true });
  else if (to && keeps === "conversation") patchSession(to, { queenAsk: true });
  return true;
}

// Whether a worker was started, directly or through other workers, by a
// conversation that asked at the time (`spawnAsks`) or asks now; one the
// person let act alone is no longer bound by its start.
export const startedByAsking = (session: string): boolean => askingStarter(session) !== undefined;

function askingStarter(session: string): string | undefined {
  const seen = new Set<string>();
  for (let s = sessionById(session); s && !seen.has(s.id); s = typeof s.spawnedBy === "string" ? sessionById(s.spawnedBy) : undefined) {
    seen.add(s.id);
    if (s.actsAlone === true) return undefined;
    const by = typeof s.spawnedBy === "string" ? sessionById(s.spawnedBy)?.title ?? s.spawnedBy : "a conversation";
    if (s.spawnAsks === true) return by;
    if (s.orchestrator) return s.queenAsk === true || lentAsking(s.id) ? s.title : undefined;
  }
  return undefined;
}

// Acting calls of a caller the native side lets through unasked, but that
// counts as asking: a conversation that does not ask, in a turn another's
// message started, and a worker an asking conversation started. The page
// shows its own card for these. Tools whose handler shows its own card when
// its caller asks are left to that card.
const OWN_CARD = new Set(["cloud_move_everything", "cloud_propose_task", "cloud_task_decide", "cloud_task_priority"]);
const WORKER_ASKS = new Set(["cloud_start_session", "cloud_restart_session", "cloud_close_session", "cloud_set_role"]);
const FREE = new Set([
  "cloud_open", "cloud_docs", "cloud_tasks", "cloud_roles", "cloud_folder", "cloud_notify", "cloud_status", "cloud_memory", "cloud_remind",
  "cloud_budget", "cloud_session", "cloud_project", "cloud_history", "cloud_related", "cloud_overview", "cloud_messages", "cloud_projects",
  "cloud_knowledge", "cloud_pipelines", "cloud_reminders", "cloud_propose_plan", "cloud_move_sessions", "cloud_remind_cancel",
  "cloud_rename_session", "cloud_conversation_title", "cloud_conversation_start", "cloud_conversation_message",
]);

export async function pageAsks(caller: Caller, tool: string, args: Record<string, unknown>): Promise<boolean> {
  let acting: boolean;
  if (caller.kind === "queen") {
    const me = sessionById(caller.session);
    // One that asks by its own flag meets the native gate or Claude Code's question.
    if (!me || me.queenAsk === true || !lentAsking(caller.session)) return false;
    acting = !FREE.has(tool) && !OWN_CARD.has(tool);
  } else if (caller.kind === "worker") {
    acting = WORKER_ASKS.has(tool) && (startedByAsking(caller.session) || lentAsking(caller.session));
  } else return false;
  if (!acting) return false;
  // A question card's answers get their own card from the message tool.
  if (tool === "cloud_message_session" && args.answers != null) return false;
  if (!FOUR.has(tool)) return true;
  return !permit({ id: 0, tool, args, ws_session: caller.session }, await loadHostNames(), true).allow;
}

// The place the call acts on, from its one target: a start's folder and
// host, or the named session's project where that session runs.
function placeFor(tool: string, args: Record<string, unknown>, by: By, hosts: Hosts): Place | undefined {
  const t = targetOrWhy(tool, args, by, hosts);
  return t && typeof t === "object" ? t.place : undefined;
}

// The rule the person set for exactly that place: a root counts where the
// app knows its project (this computer unless a host's).
function ruleAt(place: Place, hosts: Hosts): { authority?: string; allowed: boolean } {
  const r = orch.rules;
  const at = (root: string) => samePlace(placeOfRoot(root, hosts), place);
  const root = Object.keys(r.authority).find(at);
  return { ...(root ? { authority: r.authority[root] } : {}), allowed: r.allowWithout.some(at) };
}

// `asking`: decide as for a conversation that asks, whatever its own flag
// (a turn another conversation's message started, a worker's call).
export function permit(q: PermitQuestion, hosts: Hosts = {}, asking?: boolean): { allow: boolean; folder?: string } {
  const tool = typeof q.tool === "string" ? q.tool : "";
  if (!FOUR.has(tool)) return { allow: false };
  const args = (q.args && typeof q.args === "object" ? q.args : {}) as Record<string, unknown>;
  const by: By = { kind: "queen", session: typeof q.ws_session === "string" ? q.ws_session : "" };
  const place = placeFor(tool, args, by, hosts);
  const folder = place?.name ?? "";
  const rule = place ? ruleAt(place, hosts) : { allowed: false };
  // Observe is read-only for the Orchestrator: never without the person.
  if (rule.authority === "observe") return { allow: false };
  if (place && (rule.authority === "execute" || rule.allowed)) return { allow: true, folder };
  const ask = asking ?? asksFirst(by);
  if (tool !== "cloud_start_session" && !ask && place) return { allow: true, folder };
  return { allow: false };
}

// A yes is pinned to the call it answers: carried out, the call must come
// to the target this yes was given for. The answer comes from what the page
// holds, with no round trip first: the native side waits only a few
// seconds, and a page slowed by load would otherwise let the call become a
// card the person's rules meant to spare them. Before the hosts were ever
// read, a call that names a host cannot be placed for sure, so it asks.
export function answerPermit(q: PermitQuestion): Answer {
  const hosts = knownHosts();
  const session = typeof q.ws_session === "string" ? q.ws_session : "";
  const tool = typeof q.tool === "string" ? q.tool : "";
  const args = (q.args && typeof q.args === "object" ? q.args : {}) as Record<string, unknown>;
  const unplaced = !hostsRead() && typeof args.host === "string" && hostIdentity(args.host) !== "";
  const answer = unplaced ? { allow: false } : permit(q, hosts);
  if (answer.allow && session) {
    const t = targetOrWhy(tool, args, { kind: "queen", session }, hosts);
    if (t && typeof t === "object") pinCall(session, tool, args, t);
  }
  return { result: answer };
}
