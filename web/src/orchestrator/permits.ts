// "queen-permit": may one of the four session tools go ahead without asking
// the person? The calling conversation's own "Ask me first" decides, with the
// project's authority: observe never without the person; execute lets them
// go ahead; a project on the allow list too. With the conversation's flag
// off, message, restart and set role go ahead; a start still asks.
import { type Answer, type PermitQuestion, invoke } from "../bridge";
import { patchSession, sessionById, sessions } from "../state/sessions";
import type { Caller } from "./caller";
import { baseName, projectOf } from "./find";
import { type Hosts, type Place, hostIdentity, placeOf, placeOfRoot, samePlace } from "./place";
import { orch } from "./store";

// The Part's 4 s, less the time the answer takes to travel.
export const PERMIT_LIMIT_MS = 3_500;

const FOUR = new Set(["cloud_set_role", "cloud_start_session", "cloud_message_session", "cloud_restart_session"]);

// Whether the conversation that calls asks the person before it acts. A
// conversation the page does not know asks: its flag cannot be read, and an
// approval the person may have asked for is never skipped. A caller that is
// no conversation (the lead, an outside client) follows the page's switch.
export function asksFirst(caller: Pick<Caller, "kind" | "session">): boolean {
  if (caller.kind === "worker") return orch.rules.askFirst || startedByAsking(caller.session);
  if (caller.kind !== "queen") return orch.rules.askFirst;
  const me = sessionById(caller.session);
  return !me || me.queenAsk === true || lentAsking(caller.session);
}

// A message from a conversation that asks makes the turn it starts in one
// that does not ask count as asking: `askLent` is 1 from the message until
// that conversation's next turn starts, 2 through that turn, and goes when
// it ends. Kept on the session, so a reload does not lose it.
export function lendAsking(session: string): void {
  const s = sessionById(session);
  if (!s || s.queenAsk === true) return;
  patchSession(session, { askLent: 1 });
}

export const lentAsking = (session: string): boolean => Boolean(sessionById(session)?.askLent);

export function hearLent(env: { ws_session?: string; event?: { type?: unknown } }): void {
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
    acting = WORKER_ASKS.has(tool) && startedByAsking(caller.session);
  } else return false;
  if (!acting) return false;
  // A question card's answers get their own card from the message tool.
  if (tool === "cloud_message_session" && args.answers != null) return false;
  if (!FOUR.has(tool)) return true;
  return !permit({ id: 0, tool, args, ws_session: caller.session }, await loadHostNames(), true).allow;
}

// The place the call acts on: a start's folder and host as the start itself
// resolves them, or the named session's project where that session runs.
function placeFor(tool: string, args: Record<string, unknown>, hosts: Hosts): Place | undefined {
  if (tool === "cloud_start_session") {
    try {
      return placeOf(args, hosts);
    } catch {
      return undefined; // the start refuses it too
    }
  }
  const ref = typeof args.session === "string" ? args.session.trim() : "";
  const low = ref.toLowerCase();
  const s = sessions.list.find((x) => x.id === ref) ?? sessions.list.find((x) => x.title.toLowerCase() === low);
  return s ? { host: hostIdentity(s.host, hosts), path: projectOf(s), name: baseName(projectOf(s)) } : undefined;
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
  const place = placeFor(tool, args, hosts);
  const folder = place?.name ?? "";
  const rule = place ? ruleAt(place, hosts) : { allowed: false };
  // Observe is read-only for the Orchestrator: never without the person.
  if (rule.authority === "observe") return { allow: false };
  if (place && (rule.authority === "execute" || rule.allowed)) return { allow: true, folder };
  const ask = asking ?? asksFirst({ kind: "queen", session: typeof q.ws_session === "string" ? q.ws_session : "" });
  if (tool !== "cloud_start_session" && !ask && place) return { allow: true, folder };
  return { allow: false };
}

// The hosts as the settings name them, for the host of a place.
export async function loadHostNames(): Promise<Hosts> {
  const loaded = await invoke("remote_hosts_load").catch(() => null);
  return loaded ? { registry: loaded.registry, aliases: loaded.aliases } : {};
}

export async function answerPermit(q: PermitQuestion): Promise<Answer> {
  return { result: permit(q, await loadHostNames()) };
}
