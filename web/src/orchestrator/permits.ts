// "queen-permit": may one of the four session tools go ahead without asking
// the person? The calling conversation's own "Ask me first" decides, with the
// project's authority: observe never without the person; execute lets them
// go ahead; a project on the allow list too. With the conversation's flag
// off, message, restart and set role go ahead; a start still asks.
import type { Answer, PermitQuestion } from "../bridge";
import { sessionById, sessions } from "../state/sessions";
import type { Caller } from "./caller";
import { baseName, projectOf } from "./find";
import { orch } from "./store";

// The Part's 4 s, less the time the answer takes to travel.
export const PERMIT_LIMIT_MS = 3_500;

const FOUR = new Set(["cloud_set_role", "cloud_start_session", "cloud_message_session", "cloud_restart_session"]);

// Whether the conversation that calls asks the person before it acts. A
// conversation the page does not know asks: its flag cannot be read, and an
// approval the person may have asked for is never skipped. A caller that is
// no conversation (the lead, an outside client) follows the page's switch.
export function asksFirst(caller: Pick<Caller, "kind" | "session">): boolean {
  if (caller.kind !== "queen") return orch.rules.askFirst;
  const me = sessionById(caller.session);
  return !me || me.queenAsk === true;
}

function projectFor(tool: string, args: Record<string, unknown>): string | undefined {
  if (tool === "cloud_start_session") {
    const cwd = typeof args.cwd === "string" ? args.cwd.trim().replace(/(.)\/+$/, "$1") : "";
    if (!cwd) return undefined;
    const low = cwd.toLowerCase();
    const known = sessions.list.map(projectOf).concat(Object.keys(orch.rules.authority), orch.rules.allowWithout);
    return known.find((r) => r === cwd) ?? known.find((r) => baseName(r).toLowerCase() === low) ?? (cwd.startsWith("/") ? cwd : undefined);
  }
  const ref = typeof args.session === "string" ? args.session.trim() : "";
  const low = ref.toLowerCase();
  const s = sessions.list.find((x) => x.id === ref) ?? sessions.list.find((x) => x.title.toLowerCase() === low);
  return s ? projectOf(s) : undefined;
}

export function permit(q: PermitQuestion): { allow: boolean; folder?: string } {
  const tool = typeof q.tool === "string" ? q.tool : "";
  if (!FOUR.has(tool)) return { allow: false };
  const args = (q.args && typeof q.args === "object" ? q.args : {}) as Record<string, unknown>;
  const root = projectFor(tool, args);
  const r = orch.rules;
  const folder = root ? baseName(root) : "";
  // Observe is read-only for the Orchestrator: never without the person.
  if (root && r.authority[root] === "observe") return { allow: false };
  if (root && (r.authority[root] === "execute" || r.allowWithout.includes(root))) return { allow: true, folder };
  const ask = asksFirst({ kind: "queen", session: typeof q.ws_session === "string" ? q.ws_session : "" });
  if (tool !== "cloud_start_session" && !ask && root) return { allow: true, folder };
  return { allow: false };
}

export function answerPermit(q: PermitQuestion): Answer {
  return { result: permit(q) };
}
