// "queen-permit": may one of the four session tools go ahead without asking
// the person? Yes where the person's rules say so (the project's authority
// is execute, the project is on the allow list, or, past starts, Ask me
// first is off); otherwise no, so the person is asked as usual.
import type { Answer, Question } from "../bridge";
import { sessions } from "../state/sessions";
import { baseName, projectOf } from "./find";
import { orch } from "./store";

// The Part's 4 s, less the time the answer takes to travel.
export const PERMIT_LIMIT_MS = 3_500;

const FOUR = new Set(["cloud_set_role", "cloud_start_session", "cloud_message_session", "cloud_restart_session"]);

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

export function permit(q: Question): { allow: boolean; folder?: string } {
  const tool = typeof q.tool === "string" ? q.tool : "";
  if (!FOUR.has(tool)) return { allow: false };
  const args = (q.args && typeof q.args === "object" ? q.args : {}) as Record<string, unknown>;
  const root = projectFor(tool, args);
  const r = orch.rules;
  const folder = root ? baseName(root) : "";
  // Observe is read-only for the Orchestrator: never without the person.
  if (root && r.authority[root] === "observe") return { allow: false };
  if (root && (r.authority[root] === "execute" || r.allowWithout.includes(root))) return { allow: true, folder };
  if (tool !== "cloud_start_session" && !r.askFirst && root) return { allow: true, folder };
  return { allow: false };
}

export function answerPermit(q: Question): Answer {
  return { result: permit(q) };
}
