// "queen-permit": may one of the four session tools go ahead without asking
// the person? The calling conversation's own "Ask me first" decides, with the
// project's authority: observe never without the person; execute lets them
// go ahead; a project on the allow list too. With the conversation's flag
// off, message, restart and set role go ahead; a start still asks.
import { type Answer, type PermitQuestion, invoke } from "../bridge";
import { patchSession, sessionById, sessions } from "../state/sessions";
import type { Caller } from "./caller";
import { type Hosts, type Place, placeOfRoot, samePlace } from "./place";
import { type By, pinCall, targetOrWhy } from "./target";
import { orch } from "./store";

// The Part's 4 s, less the time the answer takes to travel.
export const PERMIT_LIMIT_MS = 3_500;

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

// A message from a caller that asks makes the turn it starts count as
// asking, in a conversation or a worker that does not ask by itself:
// `askLent` is 1 from the message until that session's next turn starts, 2
// through that turn, and goes when it ends. Kept on the session, so a reload
// does not lose it.
export function lendAsking(session: string): void {
  const s = sessionById(session);
  if (!s || s.queenAsk === true) return;
  patchSession(session, { askLent: 1 });
}

// Whether text from this caller carries asking where the app delivers it.
// A worker asks by its starter or by a turn an asking caller began; the
// page's switch alone does not make its words asking.
function asking(from: By | boolean): boolean {
  if (typeof from === "boolean") return from;
  if (from.kind === "worker") return startedByAsking(from.session) || lentAsking(from.session);
  return asksFirst(from);
}

// The roads by which the app itself delivers one caller's text into a turn
// of another session, and where each keeps the asking: "turn" on the turn
// the text starts (lendAsking), "session" on the session it starts for good
// (its own acting calls ask as its starter's would), "conversation" on a new
// conversation's own flag, "trigger" on the stored reminder, whose firing
// then lends it to the turn it starts. What an agent reads through a tool
// or a file is no road; the plan tick and a queued start's note are the
// app's own words.
export type Road = "conversation message" | "session message" | "question answered" | "task handed over" | "reminder set" | "reminder fired" | "bus message" | "start prompt" | "topic start";
export const ROADS: Record<Road, { carries: string; keeps: "turn" | "session" | "conversation" | "trigger" }> = {
  "conversation message": { carries: "cloud_conversation_message's text into a Derar conversation", keeps: "turn" },
  "session message": { carries: "cloud_message_session's text, to a conversation or a worker", keeps: "turn" },
  "question answered": { carries: "cloud_message_session's answers to a session's waiting question", keeps: "turn" },
  "task handed over": { carries: "cloud_start_on_task's instructions to a session that runs", keeps: "turn" },
  "reminder set": { carries: "cloud_remind's text, kept until it fires", keeps: "trigger" },
  "reminder fired": { carries: "the \"Update from Corvex\" line of a reminder or trigger that fires", keeps: "turn" },
  "bus message": { carries: "a worker's bus post, delivered to the conversation that owns it", keeps: "turn" },
  "start prompt": { carries: "the first prompt of cloud_start_session, cloud_start_on_task and cloud_resume_session", keeps: "session" },
  "topic start": { carries: "cloud_conversation_start's mandate", keeps: "conversation" },
};

// Text from `from` goes by `road` to session `to` (none for a trigger, whose
// mark the caller stores): marks it as the table says. Answers whether the
// text carries asking.
export function carry(road: Road, from: By | boolean, to?: string): boolean {
  if (!asking(from)) return false;
  const keeps = ROADS[road].keeps;
  if (to && keeps === "turn") lendAsking(to);
  else if (to && keeps === "session") patchSession(to, { spawnAsks: true });
  else if (to && keeps === "conversation") patchSession(to, { queenAsk: true });
  return true;
}

export const lentAsking = (session: string): boolean => Boolean(sessionById(session)?.askLent);

// A hook's event changes no asking: Claude Code in a terminal reports its
// turns through hooks, which any of its own processes can post.
export function hearLent(env: { ws_session?: string; driver?: string; event?: { type?: unknown } }): void {
  if (env?.driver === "claude-pty") return;
  const id = env?.ws_session;
  const type = env?.event?.type;
  const lent = id ? sessionById(id)?.askLent : undefined;
  if (!id || !lent) return;
  if (type === "turn_start") patchSession(id, { askLent: 2 });
  else if ((type === "turn_end" && lent === 2) || type === "exit") patchSession(id, { askLent: undefined });
}

// Whether a worker was started, directly or through other workers, by a
// conversation that asked at the time (`spawnAsks`) or asks now.
export function startedByAsking(session: string): boolean {
  const seen = new Set<string>();
  for (let s = sessionById(session); s && !seen.has(s.id); s = typeof s.spawnedBy === "string" ? sessionById(s.spawnedBy) : undefined) {
    seen.add(s.id);
    if (s.spawnAsks === true) return true;
    if (s.orchestrator) return s.queenAsk === true || lentAsking(s.id);
  }
  return false;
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

// The hosts as the settings name them, for the host of a place; the last
// read is kept for what must name a target at once (a card as it comes).
let lastHosts: Hosts = {};
export const knownHosts = (): Hosts => lastHosts;

export async function loadHostNames(): Promise<Hosts> {
  const loaded = await invoke("remote_hosts_load").catch(() => null);
  const d = loaded?.registry?.default;
  if (!loaded) return {};
  lastHosts = { registry: loaded.registry, aliases: loaded.aliases, ...(typeof d === "string" && d ? { default: d } : {}) };
  return lastHosts;
}

// A yes is pinned to the call it answers: carried out, the call must come
// to the target this yes was given for.
export async function answerPermit(q: PermitQuestion): Promise<Answer> {
  const hosts = await loadHostNames();
  const answer = permit(q, hosts);
  const session = typeof q.ws_session === "string" ? q.ws_session : "";
  const tool = typeof q.tool === "string" ? q.tool : "";
  const args = (q.args && typeof q.args === "object" ? q.args : {}) as Record<string, unknown>;
  if (answer.allow && session) {
    const t = targetOrWhy(tool, args, { kind: "queen", session }, hosts);
    if (t && typeof t === "object") pinCall(session, tool, args, t);
  }
  return { result: answer };
}
